#include "support/loopback_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace zivora::testing {
namespace {

// Above the build trees' blocks of stand-in ports (20000-27999).
constexpr int kFirstPort = 28000;

// The ports no outgoing connection is given.
std::vector<int> ports_outside_the_ephemeral_range() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::vector<int> ports;
  for (int port = kFirstPort; port < low; ++port) ports.push_back(port);
  for (int port = high + 1; port <= 65535; ++port) ports.push_back(port);
  if (ports.empty())
    for (int port = kFirstPort; port < 32768; ++port) ports.push_back(port);
  return ports;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Claims the port among every test program on the machine, in C++ or
// JavaScript: the same port in UDP is bound once at a time, and released
// when its process ends.
bool claim(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // kept open for the life of the process
}

bool free_for_a_listener(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

std::uint16_t unused_port() {
  static const std::vector<int> candidates = ports_outside_the_ephemeral_range();
  // A random start keeps parallel programs from all trying the same ports.
  const std::size_t start = std::random_device{}() % candidates.size();
  for (std::size_t step = 0; step < candidates.size(); ++step) {
    const int port = candidates[(start + step) % candidates.size()];
    // A port some other program holds keeps its claim, so it is not tried again.
    if (claim(port) && free_for_a_listener(port)) return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no unused loopback port");
}

}  // namespace zivora::testing
