/*
 * Finds table servers over UDP with a nonce that ties each answer to its question. `discover`
 * sends one request through several sockets and collects the answers until its deadline; on the
 * other side the `Responder` thread loops over `receive` and `answer`. Both sides pass what
 * arrives through `decode` and `local_address`, and drop what fails without replying. The thread
 * and its owner share one `Shared` block, kept alive by whichever lets go last, so closing never
 * pulls the socket from under a running thread.
 */
#include "shared/lan_discovery/lan_discovery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "common/clock.h"
#include "common/problem_log.h"
#include "common/random.h"
#include "common/utf8.h"
#include "platform/datagram_socket.h"
#include "platform/mutex.h"
#include "platform/network_addresses.h"
#include "shared/camera/text_rules.h"

namespace zivora::lan_discovery {
namespace {

constexpr std::size_t kPacketLimit = 2048;
// One byte more than a packet may hold, so that a longer datagram shows.
constexpr std::size_t kReceiveBuffer = kPacketLimit + 1;
// Also the pace at which an idle thread looks at `stop` again, so it has to stay well below
// kCloseWait.
constexpr std::chrono::milliseconds kReceiveWait{300};
constexpr double kAnswerInterval = 2.0;
constexpr std::chrono::seconds kCloseWait{2};
constexpr std::string_view kBroadcast = "255.255.255.255";

struct Range {
  camera::Ipv4 network;
  int prefix;
};

constexpr Range kLocalRanges[] = {
    {{0, 0, 0, 0}, 8},       {{10, 0, 0, 0}, 8},     {{127, 0, 0, 0}, 8},    {{172, 16, 0, 0}, 12},
    {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},   {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15},
    {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24}, {{240, 0, 0, 0}, 4},
};
constexpr camera::Ipv4 kNotLocal[] = {{0, 0, 0, 0}, {192, 0, 0, 9}, {192, 0, 0, 10}};

// A member that is absent or not a string counts as a mismatch instead of throwing.
bool is_text(const json::Value& packet, std::string_view key, std::string_view expected) {
  const auto found = packet.find(key);
  return found != packet.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// Counts characters, not bytes. Text that cannot be counted gives 0, which fails the exact lengths
// (32 and 36) asked for below.
std::size_t length(const std::string& text) { return code_point_count(text).value_or(0); }

// An advertised member as text, cut to its first `limit` characters.
std::string member_text(const json::Value& packet, std::string_view key, std::size_t limit) {
  const auto found = packet.find(key);
  if (found == packet.end()) return {};
  // A value that is not a string is shown in its JSON form: the number 12 becomes "12". Cutting by
  // code points afterwards keeps a multi-byte character from being split.
  const std::string text = found->is_string() ? found->get<std::string>() : encode(*found);
  std::u32string points = code_points(text).value_or(std::u32string());
  if (points.size() > limit) points.resize(limit);
  return to_utf8(points);
}

}  // namespace

bool local_address(std::string_view value) {
  const auto address = camera::parse_ipv4(value);
  if (!address) return false;
  for (const camera::Ipv4& excluded : kNotLocal) {
    if (*address == excluded) return false;
  }
  return std::any_of(std::begin(kLocalRanges), std::end(kLocalRanges), [&](const Range& range) {
    return camera::in_network(*address, range.network, range.prefix);
  });
}

json::Value decode(std::string_view raw) {
  // Exactly 2048 bytes still pass. A longer datagram fills the 2049-byte receive buffer and is
  // refused here, rather than being parsed as a truncated packet.
  if (raw.size() > kPacketLimit) throw InvalidPacket("Paquete demasiado grande");
  json::Value packet;
  try {
    packet = json::parse_strict(raw);
  } catch (const InvalidValue& error) {
    throw InvalidPacket(error.what());
  }
  if (!packet.is_object()) throw InvalidPacket("Paquete inválido");
  return packet;
}

std::string encode(const json::Value& packet) {
  return json::write(packet, json::WriteForm{false, true, ", ", ": "});
}

// --- answering --------------------------------------------------------------

// What the responder's thread and its owner share.
struct Responder::Shared {
  platform::DatagramSocket socket;
  Info info;
  std::atomic<bool> stop{false};
  platform::Mutex mutex;
  platform::ConditionVariable wake;
  // Set by the thread as its last act; `close` waits on it because std::thread has no join with a
  // time limit.
  bool ended GUARDED_BY(mutex) = false;
};

namespace {

// Answers one datagram when it is a valid request from a local sender that
// was not answered within the last 2 s. `limits` belongs to the thread.
void answer(platform::DatagramSocket& socket, const Responder::Info& info,
            const platform::Datagram& datagram, std::map<std::string, double>& limits,
            bool& info_failure_logged) {
  if (!local_address(datagram.address)) return;
  json::Value request;
  try {
    request = decode(datagram.bytes);
  } catch (const InvalidPacket&) {
    return;
  }
  const auto nonce = request.find("nonce");
  if (!is_text(request, "protocol", PROTOCOL) || !is_text(request, "type", "discover") ||
      nonce == request.end() || !nonce->is_string() ||
      length(nonce->get_ref<const std::string&>()) != 32) {
    return;
  }
  const double now = monotonic_now();
  // Dropping old entries first keeps the map small and makes mere presence mean "too soon". After
  // an answer at 10.0, a request at 11.9 is ignored without renewing the time, and one at 12.0 is
  // answered. The key has no port, so all askers at one address share the limit.
  std::erase_if(limits, [&](const auto& entry) { return now - entry.second >= kAnswerInterval; });
  if (limits.contains(datagram.address)) return;
  // Counted before the answer is built, so a failed answer counts too.
  limits[datagram.address] = now;

  json::Value advertisement;
  std::optional<std::string> failure;
  try {
    advertisement = info();
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "error desconocido";
  }
  if (failure) {
    // A table without `tableId` fails every time; once in the log is enough.
    if (!info_failure_logged) log_problem("Detección automática", *failure);
    // Never cleared, so a later failure with another cause is not logged either while this thread
    // lives.
    info_failure_logged = true;
    return;
  }
  if (!advertisement.is_object()) return;
  // Written after `info` has returned, so these three members replace any of the same name in its
  // record.
  advertisement["protocol"] = PROTOCOL;
  advertisement["nonce"] = *nonce;
  advertisement["type"] = "advertisement";
  std::string packet;
  try {
    packet = encode(advertisement);
  } catch (...) {
    log_current_exception("Detección automática");
    return;
  }
  socket.send_to(packet, datagram.address, datagram.port);
}

}  // namespace

void Responder::run(std::shared_ptr<Shared> shared) {
  std::map<std::string, double> limits;
  bool info_failure_logged = false;
  while (!shared->stop) {
    try {
      const auto datagram = shared->socket.receive(kReceiveBuffer, kReceiveWait);
      if (datagram && !shared->stop) {
        answer(shared->socket, shared->info, *datagram, limits, info_failure_logged);
      }
    } catch (const std::system_error&) {
      // A send to a port that has gone, for one; the next request may fare
      // better unless the responder is closing.
      if (shared->stop) break;
    }
  }
  // The flag changes under the mutex, so `close` cannot miss the notification between testing it
  // and going to sleep.
  platform::LockGuard guard(shared->mutex);
  shared->ended = true;
  shared->wake.notify_all();
}

Responder::Responder(Info info, std::uint16_t port, const std::string& host)
    : shared_(std::make_shared<Shared>()) {
  shared_->info = std::move(info);
  // Binding comes before the thread starts: if it throws, there is no thread to join and `shared_`
  // releases the socket.
  shared_->socket.bind(host, port);
  port_ = shared_->socket.port();
  thread_ = std::thread(run, shared_);
}

Responder::~Responder() {
  if (!closed_) close();
}

void Responder::close() {
  if (closed_) return;
  closed_ = true;
  // Raised before the socket is shut down, so that a receive failing because of the shutdown finds
  // it set and the loop ends.
  shared_->stop = true;
  shared_->socket.shut_down();
  platform::UniqueLock guard(shared_->mutex);
  const bool ended = shared_->wake.wait_for(
      guard, kCloseWait, [&]() REQUIRES(shared_->mutex) { return shared_->ended; });
  // Must be released before `shared_.reset()`, which may destroy the mutex this guard refers to.
  guard.unlock();
  if (ended) {
    thread_.join();
  } else {
    // A std::thread destroyed while still joinable terminates the program, so one that has not
    // ended is let go. It keeps its own reference to the shared block.
    thread_.detach();
  }
  // The socket closes with the last holder: here, or at the end of a thread
  // that outlived the wait.
  shared_.reset();
}

// --- asking -----------------------------------------------------------------

json::Value discover(double timeout, std::uint16_t port, const std::vector<std::string>& targets) {
  // 16 bytes give 32 hex digits, the exact length `answer` demands.
  const std::string nonce = hex(random_bytes(16));
  const std::string request =
      encode({{"protocol", PROTOCOL}, {"type", "discover"}, {"nonce", nonce}});

  // A set, so an address the host reports twice gets one socket.
  std::set<std::string> interfaces{"127.0.0.1", "0.0.0.0"};
  for (const std::string& address : platform::host_name_addresses()) {
    if (local_address(address)) interfaces.insert(address);
  }
  std::vector<std::string> sent_to = targets;
  if (sent_to.empty()) sent_to = {std::string(kBroadcast), "127.0.0.1"};

  std::vector<platform::DatagramSocket> sockets;
  for (const std::string& interface : interfaces) {
    platform::DatagramSocket socket;
    try {
      socket.enable_broadcast();
      socket.bind(interface, 0);
      socket.set_nonblocking();
    } catch (const std::system_error&) {
      // An interface that cannot be bound is left out and the others still ask. With none left,
      // the wait still runs and the result is an empty array.
      continue;
    }
    for (const std::string& target : sent_to) {
      if (target != kBroadcast && !local_address(target)) continue;
      try {
        socket.send_to(request, target, port);
      } catch (const std::system_error&) {
      }
    }
    sockets.push_back(std::move(socket));
  }
  // Pointers are taken only once `sockets` is complete, since growing the vector could move its
  // elements. Both lists keep the same order.
  std::vector<platform::DatagramSocket*> waiting;
  for (auto& socket : sockets) waiting.push_back(&socket);

  // NaN is tested apart because clamp would hand it back unchanged. A timeout of 30 becomes 5, and
  // 0 becomes 0.1.
  const double wait = std::isnan(timeout) ? 0.1 : std::clamp(timeout, 0.1, 5.0);
  const double deadline = monotonic_now() + wait;
  json::Value found = json::Value::array();
  std::map<std::string, std::size_t> places;  // serverId to its index in `found`
  for (double left = wait; left > 0; left = deadline - monotonic_now()) {
    // Rounded up: with 0.4 ms left it waits 1 ms, where rounding down would give a zero wait and a
    // busy loop.
    const auto milliseconds = std::chrono::milliseconds(std::int64_t(std::ceil(left * 1000)));
    for (std::size_t index : platform::wait_readable(waiting, milliseconds)) {
      // Each datagram has its own try, so a malformed one is dropped without ending the search.
      try {
        const auto datagram = waiting[index]->receive(kReceiveBuffer, std::chrono::milliseconds(0));
        if (!datagram) continue;
        const json::Value packet = decode(datagram->bytes);
        if (!local_address(datagram->address)) continue;
        // The nonce rules out answers to other searches, and the type rules out requests,
        // including this call's own if it comes back.
        if (!is_text(packet, "protocol", PROTOCOL) || !is_text(packet, "nonce", nonce) ||
            !is_text(packet, "product", PRODUCT) || !is_text(packet, "type", "advertisement")) {
          continue;
        }
        const auto server = packet.find("serverId");
        const auto advertised_port = packet.find("port");
        if (server == packet.end() || !server->is_string() ||
            length(server->get_ref<const std::string&>()) != 36) {
          continue;
        }
        if (advertised_port == packet.end() || !advertised_port->is_number_integer()) continue;
        const std::int64_t number = advertised_port->get<std::int64_t>();
        if (number < 1 || number > 65535) continue;
        const std::string server_id = server->get<std::string>();
        // The URL takes its host from the datagram's sender and only the port from the packet.
        json::Value record = {
            {"serverId", server_id},
            {"tableId", member_text(packet, "tableId", 50)},
            {"version", member_text(packet, "version", 30)},
            {"url", "http://" + datagram->address + ":" + std::to_string(number)}};
        // One server may answer through several sockets. If A, B and A again arrive, A keeps index
        // 0 but now carries the URL of its second answer.
        if (const auto place = places.find(server_id); place != places.end()) {
          found[place->second] = std::move(record);
        } else {
          places[server_id] = found.size();
          found.push_back(std::move(record));
        }
      } catch (const std::system_error&) {
      } catch (const InvalidValue&) {
      } catch (const json::Value::exception&) {
      }
    }
  }
  return found;
}

}  // namespace zivora::lan_discovery
