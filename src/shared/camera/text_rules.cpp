/*
 * Turns dotted IPv4 text into four octets and back, and tests network membership by comparing the
 * octets packed into one 32-bit number under a prefix mask.
 */
#include "shared/camera/text_rules.h"

#include "platform/errors.h"

namespace zivora::camera {

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 address{};
  std::size_t position = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (position >= text.size() || text[position] != '.') return std::nullopt;
      ++position;
    }
    const std::size_t start = position;
    unsigned value = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9' &&
           position - start < 3) {
      // Three digits at most keep the value within 999, so it cannot overflow. In "1234.1.1.1" the
      // loop stops after 123, and the next round finds "4" where it needs a dot.
      value = value * 10 + static_cast<unsigned>(text[position] - '0');
      ++position;
    }
    const std::size_t digits = position - start;
    // Refuses an empty part ("1..2.3"), 256 and above, and "01", while a lone "0" passes.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address[octet] = static_cast<std::uint8_t>(value);
  }
  if (position != text.size()) return std::nullopt;
  return address;
}

std::string ipv4_text(const Ipv4& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

std::uint32_t ipv4_number(const Ipv4& address) {
  return (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
         (std::uint32_t{address[2]} << 8) | address[3];
}

bool in_network(const Ipv4& address, const Ipv4& network, int prefix) {
  // Prefixes 0 and 32 are settled before the mask, since shifting a 32-bit value by 32 is
  // undefined. Prefix 12 shifts by 20 and gives 0xFFF00000.
  if (prefix <= 0) return true;
  if (prefix >= 32) return ipv4_number(address) == ipv4_number(network);
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (ipv4_number(address) & mask) == (ipv4_number(network) & mask);
}

}  // namespace zivora::camera
