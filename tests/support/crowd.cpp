#include "support/crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zivora::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTrickleInterval = 50ms;
constexpr auto kConnectWait = 30s;
constexpr auto kHandshakeWait = 10s;
constexpr std::string_view kEndlessHead = "GET /trickle HTTP/1.1\r\nX-Lento: ";

sockaddr_in loopback(const std::string& address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1)
    throw std::invalid_argument("not an IPv4 address: " + address);
  return at;
}

void bound_waits(int fd, std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timeval timeout{
      seconds.count(),
      static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(wait - seconds).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// One client context for every TLS connection of the process: the servers'
// certificates are not what these clients are about.
SSL_CTX* tls_context() {
  static SSL_CTX* const context = [] {
    // OpenSSL writes with write(): a server that closed first must not end
    // the test.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    return made;
  }();
  return context;
}

// A TLS session over `fd`, its handshake done; null when it failed.
SSL* shake_hands(int fd) {
  SSL* tls = SSL_new(tls_context());
  SSL_set_fd(tls, fd);
  if (SSL_connect(tls) == 1) return tls;
  SSL_free(tls);
  return nullptr;
}

bool send_all(int fd, SSL* tls, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = tls ? SSL_write(tls, bytes.data(), int(bytes.size()))
                         : int(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (sent <= 0) return false;
    bytes.remove_prefix(std::size_t(sent));
  }
  return true;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string read_to_end(int fd, SSL* tls) {
  std::string answer;
  char chunk[16384];
  for (;;) {
    const int got =
        tls ? SSL_read(tls, chunk, int(sizeof chunk)) : int(::recv(fd, chunk, sizeof chunk, 0));
    if (got <= 0) return answer;
    answer.append(chunk, std::size_t(got));
  }
}

}  // namespace

struct HeldConnections::State {
  int connected = 0;     // the connections the system completed
  std::vector<int> fds;  // those held: connected (and for TLS, shaken hands); fixed once built
  std::vector<SSL*> sessions;
  std::atomic<bool> stop{false};
  std::thread trickle;
};

namespace {

// Shakes hands over every connection at once, as many clients do: a server
// that keeps some waiting must not hold up the others. Those that fail or
// take longer than a few seconds are closed.
void shake_all_hands(HeldConnections::State& state) {
  struct Pending {
    int fd;
    SSL* tls;
    short want;
  };
  std::vector<Pending> pending;
  for (const int fd : state.fds) {
    SSL* tls = SSL_new(tls_context());
    SSL_set_fd(tls, fd);
    pending.push_back({fd, tls, POLLOUT});
  }
  std::vector<int> shaken;
  const Clock::time_point give_up = Clock::now() + kHandshakeWait;
  while (!pending.empty() && Clock::now() < give_up) {
    std::vector<Pending> still;
    for (Pending& one : pending) {
      const int done = SSL_connect(one.tls);
      const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(one.tls, done);
      if (done == 1) {
        state.sessions.push_back(one.tls);
        shaken.push_back(one.fd);
      } else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        one.want = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        still.push_back(one);
      } else {
        SSL_free(one.tls);
        ::close(one.fd);
      }
    }
    pending = std::move(still);
    std::vector<pollfd> polls;
    for (const Pending& one : pending) polls.push_back({one.fd, one.want, 0});
    ::poll(polls.data(), polls.size(), 100);
  }
  for (const Pending& one : pending) {
    SSL_free(one.tls);
    ::close(one.fd);
  }
  state.fds = std::move(shaken);
}

}  // namespace

bool allow_descriptors(std::size_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur >= rlim_t(needed);
}

int connect_from(const std::string& from, std::uint16_t port, std::chrono::milliseconds wait,
                 int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  bound_waits(fd, wait);
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const sockaddr_in local = loopback(from, 0);
  const sockaddr_in server = loopback("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ask(int fd, const std::string& request) {
  if (!send_all(fd, nullptr, request)) return {};
  return read_to_end(fd, nullptr);
}

std::string honest_request(const std::string& from, std::uint16_t port, const std::string& request,
                           const Manner& manner) {
  const int fd = connect_from(from, port);
  if (fd < 0) return {};
  SSL* tls = manner.tls ? shake_hands(fd) : nullptr;
  std::string answer;
  if (!manner.tls || tls) {
    std::this_thread::sleep_for(manner.head_after);
    bool sent = true;
    if (manner.between_bytes.count() == 0) {
      sent = send_all(fd, tls, request);
    } else {
      for (std::size_t i = 0; sent && i < request.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(manner.between_bytes);
        sent = send_all(fd, tls, request.substr(i, 1));
      }
    }
    if (sent) answer = read_to_end(fd, tls);
  }
  if (tls) SSL_free(tls);
  ::close(fd);
  return status_line(answer);
}

std::vector<std::string> at_once(int count, const std::function<std::string()>& client) {
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < count; ++i) running.push_back(std::async(std::launch::async, client));
  std::vector<std::string> results;
  for (auto& result : running) results.push_back(result.get());
  return results;
}

HeldConnections::HeldConnections(const std::string& from, std::uint16_t port, int count,
                                 Holding holding, const std::string& request)
    : state_(std::make_unique<State>()) {
  constexpr int kSmallBuffer = 4096;
  // Every attempt at once, as a flood makes them; a listen queue that is
  // full leaves some to the system's retries.
  std::vector<int> pending;
  const sockaddr_in local = loopback(from, 0);
  const sockaddr_in server = loopback("127.0.0.1", port);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (holding == Holding::kAsking)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS)) {
      ::close(fd);
      continue;
    }
    pending.push_back(fd);
  }
  const Clock::time_point give_up = Clock::now() + kConnectWait;
  while (!pending.empty() && Clock::now() < give_up) {
    std::vector<pollfd> polls;
    for (const int fd : pending) polls.push_back({fd, POLLOUT, 0});
    ::poll(polls.data(), polls.size(), 100);
    std::vector<int> still;
    for (const pollfd& seen : polls) {
      if (seen.revents == 0) {
        still.push_back(seen.fd);
        continue;
      }
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(seen.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        ::close(seen.fd);
      } else {
        state_->fds.push_back(seen.fd);
      }
    }
    pending = std::move(still);
  }
  for (const int fd : pending) ::close(fd);
  state_->connected = int(state_->fds.size());

  if (holding == Holding::kTlsIdle) shake_all_hands(*state_);
  if (holding == Holding::kAsking)
    for (const int fd : state_->fds) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (holding == Holding::kTrickling) {
    state_->trickle = std::thread([state = state_.get()] {
      std::size_t sent = 0;
      while (!state->stop) {
        const char byte = sent < kEndlessHead.size() ? kEndlessHead[sent] : 'a';
        for (const int fd : state->fds) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++sent;
        std::this_thread::sleep_for(kTrickleInterval);
      }
    });
  }
}

HeldConnections::~HeldConnections() {
  state_->stop = true;
  if (state_->trickle.joinable()) state_->trickle.join();
  for (SSL* tls : state_->sessions) SSL_free(tls);
  for (const int fd : state_->fds) ::close(fd);
}

int HeldConnections::connected() const { return state_->connected; }

namespace {

// The far ends (address and port, as /proc/net/tcp names them) of the
// connections from `from` to 127.0.0.1:`port` that the server's end holds.
std::set<std::string> held_ends(const std::string& from, std::uint16_t port) {
  // /proc/net/tcp names each end as the address's bytes in hex, in the
  // machine's order, and the port in hex.
  const sockaddr_in client = loopback(from, 0);
  char peer[9];
  std::snprintf(peer, sizeof peer, "%08X", unsigned(client.sin_addr.s_addr));
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::set<std::string> ends;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, near, far, state;
    fields >> slot >> near >> far >> state;
    constexpr const char* kEstablished = "01";
    if (near == local && far.starts_with(peer) && state == kEstablished) ends.insert(far);
  }
  return ends;
}

}  // namespace

int held_from(const std::string& from, std::uint16_t port) {
  return int(held_ends(from, port).size());
}

int held_through(const std::string& from, std::uint16_t port, std::chrono::milliseconds across) {
  const std::set<std::string> before = held_ends(from, port);
  std::this_thread::sleep_for(across);
  int held = 0;
  for (const std::string& end : held_ends(from, port)) held += int(before.count(end));
  return held;
}

}  // namespace zivora::testing
