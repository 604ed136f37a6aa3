#pragma once
// Small text and address rules shared by the camera functions: code points,
// Unicode white space, strict dotted-decimal IPv4 addresses and the bytes of
// a file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::camera {

// The code points of a UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::u32string> code_points(std::string_view text);
std::string to_utf8(std::u32string_view text);

// White space as Unicode defines it (the characters a str.strip() removes).
bool unicode_space(char32_t c);
std::u32string trim_unicode_space(std::u32string_view text);

// The whole content of a file. Throws OsError when it cannot be read.
std::string read_all(const std::filesystem::path& path);


using Ipv4 = std::array<std::uint8_t, 4>;

// Exactly four decimal numbers 0..255 of one to three digits without a
// leading zero (a lone 0 allowed), separated by dots, and nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(const Ipv4& address);
std::uint32_t ipv4_number(const Ipv4& address);
// Whether `address` lies in network/prefix (host bits of network ignored).
bool in_network(const Ipv4& address, const Ipv4& network, int prefix);

}  // namespace zivora::camera
