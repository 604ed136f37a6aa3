#pragma once
// Small rules shared by the camera functions: strict dotted-decimal IPv4
// addresses and the bytes of a file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace zivora::camera {

using zivora::code_points;
using zivora::to_utf8;
using zivora::trim_unicode_space;
using zivora::unicode_space;

using Ipv4 = std::array<std::uint8_t, 4>;

// Exactly four decimal numbers 0..255 of one to three digits without a
// leading zero (a lone 0 allowed), separated by dots, and nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(const Ipv4& address);
std::uint32_t ipv4_number(const Ipv4& address);
// Whether `address` lies in network/prefix (host bits of network ignored).
bool in_network(const Ipv4& address, const Ipv4& network, int prefix);

}  // namespace zivora::camera
