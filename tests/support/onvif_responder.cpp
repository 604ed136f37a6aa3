/*
 * Answers discovery probes over UDP on behalf of a set of cameras. The constructor opens one
 * socket that takes the probes and one for each camera address, then starts a thread in serve(),
 * which sends an answer from each camera socket for every non-empty datagram, without parsing it.
 * That thread shares the last probe with the test under a mutex; the counter and the stop flag are
 * atomic. The destructor ends the thread before it closes the sockets.
 */
#include "support/onvif_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zivora::testing {
namespace {

in_addr ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1)
    throw std::runtime_error("not an IPv4 address: " + text);
  return address;
}

// SO_REUSEADDR must be set before bind to have an effect there; it lets several sockets hold the
// discovery group's port at once.
int bound_socket(const std::string& host, std::uint16_t port, bool shared) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  const int on = 1;
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = ipv4(host);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind " + host + ":" + std::to_string(port) + ": " + reason);
  }
  return fd;
}

}  // namespace

std::string probe_matches(const std::string& xaddrs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Body>"
         "<d:ProbeMatches><d:ProbeMatch><d:XAddrs>" +
         xaddrs + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

OnvifResponder::OnvifResponder(std::vector<std::string> cameras, ProbeListener listen,
                               std::string named)
    : addresses_(std::move(cameras)), named_(std::move(named)) {
  try {
    const bool group = !listen.group_interface.empty();
    socket_ = bound_socket(listen.address, listen.port, group);
    if (group) {
      ip_mreq membership{};
      membership.imr_multiaddr = ipv4(listen.address);
      membership.imr_interface = ipv4(listen.group_interface);
      if (::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        throw std::runtime_error("IP_ADD_MEMBERSHIP: " + std::string(std::strerror(errno)));
    }
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    for (const auto& camera : addresses_) cameras_.push_back(bound_socket(camera, 0, false));
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the sockets stored so
    // far are closed here.
    for (int camera : cameras_) ::close(camera);
    if (socket_ >= 0) ::close(socket_);
    throw;
  }
  // Started last, so that the thread finds the sockets in place and no failure above leaves it
  // running.
  thread_ = std::thread([this] { serve(); });
}

OnvifResponder::~OnvifResponder() {
  stopping_ = true;
  thread_.join();
  for (int camera : cameras_) ::close(camera);
  ::close(socket_);
}

std::string OnvifResponder::last_probe() const {
  std::lock_guard guard(lock_);
  return last_probe_;
}

void OnvifResponder::serve() {
  while (!stopping_) {
    pollfd entry{socket_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no probe comes; the destructor's join
    // waits about that long.
    if (::poll(&entry, 1, 50) <= 0) continue;
    char buffer[4096];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got =
        ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got <= 0) continue;
    {
      std::lock_guard guard(lock_);
      last_probe_.assign(buffer, static_cast<std::size_t>(got));
    }
    // Counted after the text is stored: a test that sees the count rise finds this probe or a
    // later one in last_probe(), though the answers may not be sent yet.
    ++probes_;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
      // With named_ set, the cameras all give the same service address and differ only in the
      // socket they send from.
      const std::string answer = probe_matches(
          "http://" + (named_.empty() ? addresses_[i] : named_) + "/onvif/device_service");
      ::sendto(cameras_[i], answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               size);
    }
  }
}

}  // namespace zivora::testing
