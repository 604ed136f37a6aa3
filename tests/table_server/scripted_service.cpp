/*
 * Plays both ends of a connection with raw sockets, so that tests see exact bytes. A
 * ScriptedService listens from its constructor on and serves one client on its own thread; the
 * test's thread learns the outcome through two futures, one for the request and one for the
 * client's close. Both are set whether or not a client came. A pipe lets the destructor cut the
 * thread's waits short, and the free functions at the end act as the client.
 */
#include "scripted_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zivora::testing {
namespace {

// The port is left at zero for bind(), so the system picks a free one, and getsockname() reads it
// back.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Waits up to `ms` for `fd` to be readable, or for the stop pipe.
bool readable(int fd, int stop_fd, int ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  // A timeout and a failed poll() both count as not readable.
  if (::poll(fds, 2, ms) <= 0) return false;
  // A hang-up or an error counts as readable because recv() then returns at once. A pending stop
  // wins over data.
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN);
}

}  // namespace

ScriptedService::ScriptedService(std::string answer, Mode mode)
    : answer_(std::move(answer)), mode_(mode) {
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns.
  listener_ = listen_on_loopback(port_);
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  request_future_ = request_.get_future();
  closed_future_ = closed_.get_future();
  // Started last, because serve() uses the members set above.
  thread_ = std::thread([this] { serve(); });
}

ScriptedService::~ScriptedService() {
  ::write(stop_pipe_[1], "x", 1);
  // The stop byte is never read, so every later wait ends at once too. The thread must be gone
  // before its descriptors are closed.
  thread_.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string ScriptedService::request() {
  if (request_future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  // get() uses up the future, so call this once per service; the same holds for client_closed().
  return request_future_.get();
}

bool ScriptedService::client_closed() {
  if (closed_future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return closed_future_.get();
}

void ScriptedService::serve() {
  std::string received;
  bool closed = false;
  if (readable(listener_, stop_pipe_[0], 10'000)) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[4096];
    // npos means that the end of the request is not known yet; the loop then reads on until the
    // headers are complete.
    std::size_t wanted = std::string::npos;
    while (received.size() < wanted && readable(client, stop_pipe_[0], 10'000)) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, std::size_t(n));
      const auto head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos && wanted == std::string::npos) {
        std::size_t length = 0;
        const auto at = received.find("Content-Length: ");
        // Counts only inside the headers, not in a body that contains the same text. The 16 below
        // is the length of "Content-Length: ".
        if (at != std::string::npos && at < head_end)
          length = std::stoul(received.substr(at + 16, received.find("\r\n", at) - at - 16));
        // The 4 is the blank line's "\r\n\r\n". A GET ends right there; a POST of "{}" ends 2
        // bytes later.
        wanted = head_end + 4 + length;
      }
    }
    // Set before the answer is sent, so request() need not wait for the connection to end.
    request_.set_value(received);
    if (mode_ == Mode::kAnswer) {
      ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      // As an HTTP/1.0 service does: the answer ends with the connection.
      ::shutdown(client, SHUT_WR);
      // recv() returning 0 is the client's orderly close; another byte, an error or 10 s of
      // waiting gives false.
      closed = readable(client, stop_pipe_[0], 10'000) && ::recv(client, buffer, 1, 0) == 0;
    } else if (mode_ == Mode::kSilent) {
      readable(client, stop_pipe_[0], 60'000);
    }
    ::close(client);
  } else {
    request_.set_value(received);
  }
  closed_.set_value(closed);
}

namespace {
int connect_to(std::uint16_t port, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

std::string exchange_bytes(std::uint16_t port, const std::string& bytes, const std::string& host) {
  const int fd = connect_to(port, host);
  if (fd < 0) throw std::runtime_error("connection refused");
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the peer's close, a negative value a timeout or an error. Either way the bytes read
    // so far are returned.
    if (n <= 0) break;
    received.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return received;
}

// The system completes the connection for a listening socket, so this holds even before the server
// calls accept().
bool accepts_connections(std::uint16_t port, const std::string& host) {
  const int fd = connect_to(port, host);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace zivora::testing
