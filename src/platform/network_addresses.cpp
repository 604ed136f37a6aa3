/*
 * Gathers the IPv4 addresses under which other machines might reach this computer and picks one of
 * them. candidate_lan_addresses() puts the address of the outgoing route first, then those of the
 * host name, then private ones found on the interfaces. A source that fails adds nothing, and an
 * address found by several sources appears several times. first_lan_address() takes the first
 * acceptable entry, so the order of the list is the order of preference.
 */
#include "platform/network_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace zivora::platform {
namespace {

std::string address_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return {};
  return text;
}

// Connecting makes the kernel choose a route and with it a source address, which getsockname then
// reads back. Without a matching route connect fails and the result is empty.
std::optional<std::string> routed_address() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // TEST-NET-1: never answered, and connecting a UDP socket sends nothing.
  inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  std::optional<std::string> result;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    result = address_text(local.sin_addr);
  close(fd);
  return result;
}

void append_host_name_addresses(std::vector<std::string>& out) {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back because a truncated name may come without its terminator; the zeroed
  // array supplies it.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from repeating each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next)
    out.push_back(address_text(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr));
  freeaddrinfo(found);
}

bool private_ipv4(std::uint32_t host_order) {
  return (host_order >> 24) == 10 || (host_order >> 20) == ((172u << 4) | 1) ||
         (host_order >> 16) == ((192u << 8) | 168);
}

void append_interface_addresses(std::vector<std::string>& out) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return;
  for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    // ifa_addr can be null for an interface without an address.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if (private_ipv4(ntohl(address.s_addr))) out.push_back(address_text(address));
  }
  freeifaddrs(interfaces);
}

}  // namespace

std::vector<std::string> candidate_lan_addresses() {
  std::vector<std::string> candidates;
  if (auto routed = routed_address()) candidates.push_back(*routed);
  append_host_name_addresses(candidates);
  append_interface_addresses(candidates);
  return candidates;
}

std::vector<std::string> host_name_addresses() {
  std::vector<std::string> addresses;
  append_host_name_addresses(addresses);
  return addresses;
}

std::optional<std::string> first_lan_address(
    const std::vector<std::string>& candidates,
    const std::function<bool(const std::string&)>& accept) {
  for (const std::string& candidate : candidates) {
    in_addr parsed{};
    if (inet_pton(AF_INET, candidate.c_str(), &parsed) != 1) continue;
    const std::uint32_t address = ntohl(parsed.s_addr);
    const bool loopback = (address >> 24) == 127;
    const bool link_local = (address >> 16) == ((169u << 8) | 254);
    const bool multicast = (address >> 28) == 0xE;
    if (loopback || link_local || multicast || address == 0) continue;
    // An empty `accept` sets no further condition; otherwise it sees only the addresses that
    // passed the tests above.
    if (accept && !accept(candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace zivora::platform
