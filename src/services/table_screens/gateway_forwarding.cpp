// The forwarding step of the gateway's handler: one plain HTTP/1.1 exchange
// with the table server or the replay service on a connection of its own.
// A short answer, or one without a length, is read whole and goes back with
// its length, so a target that breaks off is still a 503; a long answer
// with a length (a review window of megabytes) goes back as it arrives,
// from the target's connection to the screen's without passing through the
// gateway's memory: with many screens, copying it twice cost more than the
// rest of the hop.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/first_buffer.h"
#include "common/gateway_client.h"
#include "common/http_client.h"
#include "common/origin_check.h"
#include "common/panel_cookie.h"
#include "common/request_body.h"
#include "platform/paced_source.h"
#include "platform/socket_relay.h"
#include "platform/socket_wait.h"
#include "platform/stream_socket.h"
#include "services/table_screens/gateway_handler.h"

namespace zivora::table_screens {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kBodyLimit = 65536;
// A support report prepared on the table's own computer.
constexpr std::size_t kSupportReportLimit = 3145728;
constexpr std::string_view kSupportReportPath = "/api/v1/device/desktop/support/prepare";

// The one deadline of a call to the target: connecting, the request and the
// whole answer. A review window is cut from the recording while the screen
// waits.
constexpr std::chrono::seconds kTargetWait{20};
constexpr std::chrono::seconds kReviewWindowWait{40};
constexpr std::string_view kReviewWindowPath = "/api/table-review/window";

constexpr std::size_t kAnswerHeadLimit = 64 * 1024;
// Each read takes what the buffer has room for: a review window of
// megabytes must not come in crumbs. An answer with a longer announced
// body streams.
constexpr std::size_t kReadRoom = 256 * 1024;
// How long a relay may stay unemptied before its screen counts as slower
// than its target: far longer than a fast screen ever keeps one.
constexpr std::chrono::seconds kSlowScreen{1};

// Who ended an answer early, for its access log line.
constexpr std::string_view kClientGone = "client";
constexpr std::string_view kTargetBrokeOff = "target";

constexpr std::string_view kForwardedHeaders[] = {
    "host",         "origin",      "cookie",      "content-type",  "range",
    "x-rur-device", "x-rur-panel", "x-rur-score", "x-rur-install", "idempotency-key",
};
constexpr std::string_view kDroppedAnswerHeaders[] = {
    "connection", "transfer-encoding", "content-length", "server", "date",
};

template <std::size_t N>
bool named_in(std::string_view name, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view listed) { return http::iequals(name, listed); });
}

// The client's allow-listed headers, names as written; a name written the
// same way twice keeps its last value.
std::vector<std::pair<std::string, std::string>> forwarded_headers(const http::Headers& client) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : client) {
    if (!named_in(name, kForwardedHeaders)) continue;
    // Named anew: clang 14 captures no structured binding.
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&written = name](const auto& f) { return f.first == written; });
    if (same != kept.end()) {
      same->second = value;
    } else {
      kept.emplace_back(name, value);
    }
  }
  return kept;
}

// Where a forwarded request goes.
struct Destination {
  std::string address;
  std::uint16_t port;
};

Destination destination_of(const ServerAttributes& server, Target target) {
  const bool replay = target == Target::kReplay;
  return {replay ? server.aux_host : "127.0.0.1", replay ? server.replay_port : server.main_port};
}

std::size_t body_limit(const std::string& path, bool local) {
  return local && path == kSupportReportPath ? kSupportReportLimit : kBodyLimit;
}

// A local configuration request reaches its target as the target's own
// computer, whatever Host and Origin the screen named.
void name_target_as_local(std::vector<std::pair<std::string, std::string>>& headers,
                          std::uint16_t port) {
  std::erase_if(headers, [](const auto& f) {
    return http::iequals(f.first, "host") || http::iequals(f.first, "origin");
  });
  headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
  headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port));
}

// The target takes a loopback Host for its own computer, so a screen on the
// LAN may not name one (nor leave Host out).
bool names_loopback_from_lan(const http::Request& request) {
  if (request.peer_address() == "127.0.0.1") return false;
  const auto host = request.headers().get("Host");
  return !host || host_names_loopback(*host);
}

// The one HTTP/1.1 request sent to the target, head and body; the body goes
// with its length, however the screen framed it.
std::string target_request(const http::Request& request, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const Destination& destination, const std::string& gateway_key) {
  std::string message = request.method() + " " + request.target() + " HTTP/1.1\r\n";
  const auto field = [&message](std::string_view name, std::string_view value) {
    message += name;
    message += ": ";
    message += value;
    message += "\r\n";
  };
  bool host = false;
  for (const auto& [name, value] : headers) {
    field(name, value);
    host = host || http::iequals(name, "host");
  }
  if (!host) {
    const std::string& address = destination.address;
    const bool v6 = address.find(':') != std::string::npos;
    field("Host", (v6 ? "[" + address + "]" : address) + ":" + std::to_string(destination.port));
  }
  // Whatever the screen claimed, the target learns the screen's own address,
  // which it believes on the gateway's key (common/gateway_client.h). The
  // key goes only to a target on this computer, which sees this connection
  // come from 127.0.0.1: one elsewhere believes no name anyway.
  field(kGatewayClientHeader, request.peer_address());
  if (destination.address == "127.0.0.1" && !gateway_key.empty())
    field(kGatewayKeyHeader, gateway_key);
  if (!body.empty() || request.method() == "POST")
    field("Content-Length", std::to_string(body.size()));
  return message + "\r\n" + body;
}

// The target's headers that go back to the screen, in the target's order.
http::Headers copied_headers(const bhttp::response<bhttp::buffer_body>& answer) {
  http::Headers copied;
  for (const auto& field : answer) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (!named_in(name, kDroppedAnswerHeaders))
      copied.add(std::string(name), std::string(field.value()));
  }
  return copied;
}

}  // namespace

// What is left of a call's one deadline, none once it has passed.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit)
      : at_(std::chrono::steady_clock::now() + limit) {}
  std::chrono::milliseconds left() const {
    const auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(0));
  }
  // Checked before every socket call too: a target whose bytes are always
  // there never makes the call wait.
  bool passed() const { return std::chrono::steady_clock::now() >= at_; }

 private:
  std::chrono::steady_clock::time_point at_;
};

// The target's socket as the parser reads it and as requests are written
// to it: a call that would block waits for the socket, every wait within
// the call's one deadline.
class BoundedStream {
 public:
  BoundedStream(std::optional<platform::StreamSocket>& socket, const CallDeadline& deadline)
      : socket_(socket), deadline_(deadline) {}

  // One buffer at a time: a partial transfer is what these calls may do.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& error) {
    const net::mutable_buffer into = first_buffer(buffers);
    const std::size_t got = transfer(platform::SocketReadiness::kReadable, error, [&] {
      return socket_->receive(into.data(), into.size(), taken_);
    });
    if (!error && got == 0 && into.size() > 0) error = net::error::eof;
    return got;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& error) {
    const net::const_buffer from = first_buffer(buffers);
    return transfer(platform::SocketReadiness::kWritable, error,
                    [&] { return socket_->send(from.data(), from.size(), taken_); });
  }
  // The parser asks a stream for the throwing form too.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code error;
    const std::size_t bytes = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return bytes;
  }

  // Until the socket is ready for `what`; timed_out once the deadline passed.
  error_code wait(platform::SocketReadiness what) {
    return platform::wait_for_socket(socket_->handle(), what, deadline_.left())
               ? error_code()
               : net::error::timed_out;
  }

 private:
  template <class Attempt>
  std::size_t transfer(platform::SocketReadiness what, error_code& error, Attempt attempt) {
    for (;;) {
      if (deadline_.passed()) {
        error = net::error::timed_out;
        return 0;
      }
      const std::size_t bytes = attempt();
      if (taken_ != std::errc::operation_would_block) {
        // The system's error numbers, which Asio's are too.
        error = error_code(taken_.value(), boost::system::system_category());
        return bytes;
      }
      error = wait(what);
      if (error) return 0;
    }
  }

  std::optional<platform::StreamSocket>& socket_;
  const CallDeadline& deadline_;
  std::error_code taken_;
};

// One connection to a target: connecting, sending and reading the whole
// answer fall under one deadline, set when the connection is made; a long
// body relayed to the screen goes at the screen's pace instead, each wait
// for the target under that limit.
class TargetConnection {
 public:
  explicit TargetConnection(std::chrono::seconds limit)
      : limit_(limit),
        relay_end_(std::chrono::steady_clock::now() + http::kLongestRelay),
        deadline_(limit),
        stream_(socket_, deadline_) {}

  error_code connect(const Destination& destination) {
    error_code error;
    // An address literal (the usual case) needs no look-up, nor a wait for
    // the connection: the request's send waits for it (on loopback it is
    // made at once) and fails with its error.
    const auto literal = net::ip::make_address(destination.address, error);
    if (!error) return connect_to(tcp::endpoint(literal, destination.port), false);
    tcp::resolver resolver(resolver_context());
    const auto endpoints =
        resolver.resolve(destination.address, std::to_string(destination.port), error);
    if (error) return error;
    error = net::error::host_not_found;
    for (const auto& entry : endpoints) {
      error = connect_to(entry.endpoint(), true);
      if (!error) break;
    }
    return error;
  }

  error_code send(const std::string& message) {
    error_code error;
    net::write(stream_, net::buffer(message), error);
    return error;
  }

  error_code read_head() {
    buffer_.reserve(kReadRoom);
    parser_.header_limit(kAnswerHeadLimit);
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The target has only just been asked: a read now would find nothing.
    error_code error = stream_.wait(platform::SocketReadiness::kReadable);
    if (error) return error;
    bhttp::read_header(stream_, buffer_, parser_, error);
    if (!error && !parser_.is_done()) owed_ = announced_length().value_or(0);
    return error;
  }

  const bhttp::response<bhttp::buffer_body>& head() const { return parser_.get(); }
  // The body's announced length; none for a chunked one or one that ends
  // with the connection.
  std::optional<std::uint64_t> announced_length() const {
    const auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  // What an answer with a length still owes of its body.
  std::uint64_t owed() const { return owed_; }

  // The owed body bytes that came with the head.
  std::string take_early() {
    std::string early(std::min<std::uint64_t>(buffer_.size(), owed_), '\0');
    net::buffer_copy(net::buffer(early), buffer_.data());
    buffer_.consume(early.size());
    owed_ -= early.size();
    return early;
  }

  // Moves the next owed bytes, once the early ones are taken, into `relay`:
  // when told to, waiting for them as read_owed() does, else only what has
  // come.
  error_code relay_owed(platform::SocketRelay& relay, bool wait) {
    // The screen's time between pieces is no silence of the target.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(relay_end_ - std::chrono::steady_clock::now());
    deadline_ = CallDeadline(std::clamp<std::chrono::milliseconds>(left, {}, limit_));
    for (;;) {
      if (deadline_.passed()) return net::error::timed_out;
      std::error_code taken;
      const std::size_t got = relay.take(socket_->handle(), owed_, taken);
      if (!taken) {
        owed_ -= got;
        return got == 0 ? bhttp::error::partial_message : error_code();
      }
      if (taken != std::errc::operation_would_block)
        return error_code(taken.value(), boost::system::system_category());
      if (!wait) return {};
      if (const error_code error = stream_.wait(platform::SocketReadiness::kReadable)) return error;
    }
  }

  // The screen reads slower than the target sends: the target is held to
  // small steps from now on (platform::pace_source).
  error_code pace(platform::SocketRelay& relay) {
    std::error_code taken;
    owed_ -= relay.pace(socket_->handle(), owed_, taken);
    return taken ? error_code(taken.value(), boost::system::system_category()) : error_code();
  }

  // The next bytes of a body with a length, at most `room` and what it
  // owes: those that came with the head, then straight from the socket, so
  // that nothing copies them on the way. A connection that ends first
  // leaves the answer short.
  error_code read_owed(std::span<char> room, std::size_t& got) {
    const net::mutable_buffer into(room.data(), std::min<std::uint64_t>(room.size(), owed_));
    error_code error;
    if (buffer_.size() > 0) {
      got = net::buffer_copy(into, buffer_.data());
      buffer_.consume(got);
    } else {
      got = stream_.read_some(into, error);
    }
    owed_ -= got;
    return error == net::error::eof ? bhttp::error::partial_message : error;
  }

  // The whole body: one with a length as read_owed() gives it, another
  // through the parser (a chunked body comes decoded).
  error_code read_rest(std::string& into) {
    error_code error;
    if (announced_length()) {
      into.resize(owed_);
      std::size_t filled = 0;
      while (!error && owed_ > 0) {
        std::size_t got = 0;
        error = read_owed({into.data() + filled, into.size() - filled}, got);
        filled += got;
      }
      into.resize(filled);
      return error;
    }
    while (!error && !parser_.is_done()) {
      const std::size_t had = into.size();
      into.resize(had + kReadRoom);
      auto& body = parser_.get().body();
      body.data = into.data() + had;
      body.size = kReadRoom;
      bhttp::read_some(stream_, buffer_, parser_, error);
      // The room is full: the next piece goes on.
      if (error == bhttp::error::need_buffer) error = {};
      into.resize(had + kReadRoom - body.size);
    }
    return error;
  }

 private:
  // Waits for the connection only when told to, as a name's next address
  // is tried when one fails.
  error_code connect_to(const tcp::endpoint& endpoint, bool wait) {
    socket_.reset();
    try {
      socket_.emplace(endpoint.protocol().family());
    } catch (const std::system_error& error) {
      return error_code(error.code().value(), boost::system::system_category());
    }
    platform::prepare_paced_source(socket_->handle());
    const std::error_code connected =
        wait ? platform::connect_socket(socket_->handle(), endpoint.data(), endpoint.size(),
                                        deadline_.left())
             : platform::start_connecting(socket_->handle(), endpoint.data(), endpoint.size());
    // The system's error numbers, which Asio's are too.
    return error_code(connected.value(), boost::system::system_category());
  }

  // A name's look-up needs a context to belong to; one per thread is set
  // up the first time a thread needs one.
  static net::io_context& resolver_context() {
    thread_local net::io_context io{1};
    return io;
  }

  const std::chrono::milliseconds limit_;
  const std::chrono::steady_clock::time_point relay_end_;
  CallDeadline deadline_;
  // Closed when the exchange ends, whichever way.
  std::optional<platform::StreamSocket> socket_;
  BoundedStream stream_;
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::uint64_t owed_ = 0;
};

void Handler::forward(Target target, bool local) {
  const std::size_t limit = body_limit(request_.path(), local);
  try {
    http::check_body_length(request_, {0, std::int64_t(limit)});
  } catch (const http::BodyRefusal& refusal) {
    return send_error(refusal.out_of_range() ? 413 : 400);
  }

  const Destination destination = destination_of(server_, target);
  auto headers = forwarded_headers(request_.headers());
  if (local) {
    name_target_as_local(headers, destination.port);
  } else if (names_loopback_from_lan(request_)) {
    return send_error(403);
  }
  const std::optional<std::string> body = read_forwarded_body(limit);
  if (!body) return;

  TargetConnection connection(request_.path() == kReviewWindowPath ? kReviewWindowWait
                                                                   : kTargetWait);
  error_code error = connection.connect(destination);
  if (!error)
    error =
        connection.send(target_request(request_, *body, headers, destination, server_.gateway_key));
  if (!error) error = connection.read_head();
  // A target that is not there, or that closed without answering (it was
  // ended while its starter restarts it), is unavailable to the screen.
  if (error) return send_unavailable("destino sin respuesta: " + error.message());
  relay_answer(connection);
}

void Handler::relay_answer(TargetConnection& target) {
  const int status = static_cast<int>(target.head().result_int());
  http::Headers headers = copied_headers(target.head());
  const std::optional<std::uint64_t> length = target.announced_length();
  const auto log = [&](double at, std::string_view cut) {
    access_log_.log_ended(at, request_.peer_address(), request_.path(), status, cut);
  };

  if (!length || *length <= kReadRoom) {
    std::string body;
    if (const error_code cut = target.read_rest(body))
      return send_unavailable("respuesta del destino cortada: " + cut.message());
    headers.add("Content-Length", std::to_string(body.size()));
    const AccessLog::Hold hold;
    const double at = unix_now();
    const bool whole = response_.send(status, headers, body);
    return log(at, whole ? std::string_view() : kClientGone);
  }

  headers.add("Content-Length", std::to_string(*length));
  std::unique_ptr<platform::SocketRelay> relay;
  try {
    relay = std::make_unique<platform::SocketRelay>();
  } catch (const std::system_error& spent) {
    // The system's descriptors are spent: nothing can be passed on now.
    return send_unavailable(spent.what());
  }
  const AccessLog::Hold hold;
  const double at = unix_now();
  if (!response_.start(status, headers)) return log(at, kClientGone);
  if (const std::string early = target.take_early(); !early.empty() && !response_.write(early))
    return log(at, kClientGone);
  // The target is read between the screen's takes, so that it sees its
  // bytes taken as the screen takes them; a screen that keeps the relay
  // from emptying for a while is slower than the target, which is then
  // paced.
  auto emptied = std::chrono::steady_clock::now();
  bool paced = false;
  while (target.owed() > 0 || relay->held() > 0) {
    // The screen has its head and part of the body: a target breaking off
    // now can only leave the answer short of its announced length. It is
    // waited for only when the screen has nothing to take.
    if (target.owed() > 0 && target.relay_owed(*relay, relay->held() == 0))
      return log(at, kTargetBrokeOff);
    const auto now = std::chrono::steady_clock::now();
    if (relay->held() == 0) {
      emptied = now;
      continue;
    }
    if (!paced && now - emptied >= kSlowScreen) {
      paced = true;
      if (target.pace(*relay)) return log(at, kTargetBrokeOff);
    }
    if (!response_.write_from(*relay)) return log(at, kClientGone);
  }
  log(at, {});
}

std::optional<std::string> Handler::read_forwarded_body(std::size_t limit) {
  try {
    return http::read_body_bytes(request_, {0, std::int64_t(limit)});
  } catch (const http::BodyRefusal& refusal) {
    // A body cut short is never passed on as if it were whole.
    send_error(refusal.out_of_range() ? 413 : 400);
    return std::nullopt;
  }
}

}  // namespace zivora::table_screens
