#include "base/venue_network/venue_network.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/center_profile/center_profile.h"
#include "platform/network_addresses.h"

namespace zivora::venue {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code error;
  // inet_pton underneath: no prefixes, no leading zeros, no blanks.
  const ip::address address = ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

// A network in the strict form: an IPv4 address, optionally "/" and a prefix
// length in decimal digits, with every host bit zero.
std::optional<ip::network_v4> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = parse_address(text.substr(0, slash));
  if (!address || !address->is_v4()) return std::nullopt;
  unsigned prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    prefix = unsigned(std::stoi(std::string(digits)));
    if (prefix > 32) return std::nullopt;
  }
  const ip::network_v4 network(address->to_v4(), static_cast<unsigned short>(prefix));
  if (network.network() != address->to_v4()) return std::nullopt;
  return network;
}

bool contains(const ip::network_v4& network, const ip::address_v4& address) {
  const std::uint32_t mask = network.netmask().to_uint();
  return (address.to_uint() & mask) == network.network().to_uint();
}

bool field_pilot_allows(const json::Value& profile, const ip::address_v4& address) {
  const auto networks = profile.find("localNetworks");
  if (networks == profile.end() || !networks->is_array() || networks->empty()) return false;
  bool inside = false;
  for (const auto& entry : *networks) {
    if (!entry.is_string()) return false;
    const auto& text = entry.get_ref<const std::string&>();
    if (std::find(RFC1918.begin(), RFC1918.end(), text) == RFC1918.end()) return false;
    inside = inside || contains(*parse_network(text), address);
  }
  return inside;
}

}  // namespace

bool profile_allows_local_address(const json::Value& profile, std::string_view value) {
  const auto parsed = parse_address(value);
  if (!parsed || !parsed->is_v4()) return false;
  const ip::address_v4 address = parsed->to_v4();
  // Loopback is the caller's to refuse: an allowed network may name it.
  if (address.is_unspecified() || address.is_multicast() ||
      contains(*parse_network("169.254.0.0/16"), address))
    return false;
  if (!profile.is_object()) return false;

  const auto pilot = profile.find("fieldPilot");
  if (pilot != profile.end() && pilot->is_boolean() && pilot->get<bool>())
    return field_pilot_allows(profile, address);

  const auto allowed = profile.find("allowedClientNetwork");
  if (allowed == profile.end() || !allowed->is_string()) return false;
  const auto network = parse_network(allowed->get_ref<const std::string&>());
  return network && contains(*network, address);
}

std::function<bool(const std::string&)> lan_address_rule() {
  if (!center_profile::has_profile()) return {};
  return [](const std::string& address) {
    return profile_allows_local_address(center_profile::PROFILE(), address);
  };
}

std::optional<std::string> local_ip() { return platform::local_ip(lan_address_rule()); }

}  // namespace zivora::venue
