#include "platform/datagram_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zivora::platform {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in address_of(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not an IPv4 address: " + host);
  }
  return address;
}

int poll_milliseconds(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) return 0;
  return wait.count() > 1'000'000 ? 1'000'000 : int(wait.count());
}

}  // namespace

DatagramSocket::DatagramSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) fail("socket");
}

DatagramSocket::~DatagramSocket() {
  if (fd_ >= 0) ::close(fd_);
}

DatagramSocket::DatagramSocket(DatagramSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DatagramSocket::enable_broadcast() {
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) fail("SO_BROADCAST");
}

void DatagramSocket::bind(const std::string& host, std::uint16_t port) {
  const sockaddr_in address = address_of(host, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
}

std::uint16_t DatagramSocket::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  return ntohs(address.sin_port);
}

void DatagramSocket::set_nonblocking() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) fail("O_NONBLOCK");
}

void DatagramSocket::send_to(std::string_view bytes, const std::string& host, std::uint16_t port) {
  const sockaddr_in address = address_of(host, port);
  if (::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    fail("sendto");
  }
}

std::optional<Datagram> DatagramSocket::receive(std::size_t limit, std::chrono::milliseconds wait) {
  pollfd entry{fd_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, poll_milliseconds(wait));
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    fail("poll");
  }
  if (ready == 0) return std::nullopt;
  std::string buffer(limit, '\0');
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &length);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    fail("recvfrom");
  }
  buffer.resize(std::size_t(got));
  Datagram datagram{std::move(buffer), {}, 0};
  if (length >= sizeof sender && sender.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text)) datagram.address = text;
    datagram.port = ntohs(sender.sin_port);
  }
  return datagram;
}

void DatagramSocket::shut_down() {
  // An unconnected datagram socket reports ENOTCONN, yet its waiters wake
  // and every later receive ends at once.
  ::shutdown(fd_, SHUT_RDWR);
}

std::vector<std::size_t> wait_readable(const std::vector<DatagramSocket*>& sockets,
                                       std::chrono::milliseconds wait) {
  std::vector<pollfd> entries;
  entries.reserve(sockets.size());
  for (const DatagramSocket* socket : sockets) entries.push_back({socket->descriptor(), POLLIN, 0});
  const int ready = ::poll(entries.data(), entries.size(), poll_milliseconds(wait));
  if (ready < 0) {
    if (errno == EINTR) return {};
    fail("poll");
  }
  std::vector<std::size_t> readable;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revents != 0) readable.push_back(i);
  }
  return readable;
}

}  // namespace zivora::platform
