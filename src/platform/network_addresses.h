#pragma once
// The computer's own network addresses, as the LAN listeners and share links
// need them.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zivora::platform {

// Candidate IPv4 addresses of this computer, best first: the source address
// the system would use towards an outside address (a connected UDP socket,
// which sends nothing), the addresses the host name resolves to, then the
// private addresses of interfaces that are up and not loopback. May hold
// duplicates and unusable addresses; never throws. Can take a few seconds
// when name resolution is slow.
std::vector<std::string> candidate_lan_addresses();

// The IPv4 addresses the system resolver gives for this computer's own host
// name; empty when the name or its lookup fails. Never throws.
std::vector<std::string> host_name_addresses();

// The first candidate that is IPv4 and neither loopback, link-local,
// unspecified nor multicast, and that `accept` admits when given.
std::optional<std::string> first_lan_address(
    const std::vector<std::string>& candidates,
    const std::function<bool(const std::string&)>& accept = {});

// The computer's current LAN IPv4 address, or nullopt when it has none.
inline std::optional<std::string> local_ip(
    const std::function<bool(const std::string&)>& accept = {}) {
  return first_lan_address(candidate_lan_addresses(), accept);
}

}  // namespace zivora::platform
