#pragma once
// Whether an address counts as a local address of the venue under a deployment
// profile built into the program. The check only answers; it changes nothing.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::venue {

// The private IPv4 blocks; a field-pilot profile may list only these, written
// exactly so.
inline constexpr std::array<std::string_view, 3> RFC1918 = {"10.0.0.0/8", "172.16.0.0/12",
                                                            "192.168.0.0/16"};

// True when `value` (an IP address as text) lies in the networks that the
// profile names: its `localNetworks` when `fieldPilot` is exactly true, else
// its one `allowedClientNetwork`. A malformed address or profile never
// throws; the answer is then false.
bool profile_allows_local_address(const json::Value& profile, std::string_view value);

// The build's rule for the computer's own LAN address: with a built-in
// profile, `profile_allows_local_address` of that profile; without one,
// empty (any usable IPv4 address).
std::function<bool(const std::string&)> lan_address_rule();

// The computer's current LAN address that the build's rule admits, or
// nullopt; every LAN listener, share link and first-run value takes it.
std::optional<std::string> local_ip();

}  // namespace zivora::venue
