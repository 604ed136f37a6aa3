/*
 * Decides whether an Origin or Host value refers to this listener's own page or to this computer.
 * The Origin checks compare text exactly, while host_names_loopback reads the many spellings of a
 * loopback address through ipv4_number and loopback_v6. Everything works on the strings given,
 * without name lookups, and text that cannot be parsed as an address counts as not loopback.
 */
#include "common/origin_check.h"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <optional>
#include <vector>

#include "platform/ascii_text.h"

namespace zivora {
namespace {

// One part of an IPv4 address as a URL reader takes it: "0x" then hex
// digits (none is 0), a leading 0 then octal ones, else decimal ones.
std::optional<std::uint64_t> ipv4_part(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    // A lone "0" is too short for this branch and is read as decimal.
    base = 8;
    text.remove_prefix(1);
  } else if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (ascii_digit(c)) {
      digit = unsigned(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part, so "08" is no number.
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so the 64-bit value cannot wrap however long the text is.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return value;
}

// An IPv4 address in any of the forms a URL reader takes, one to four
// parts: every part but the last is a byte, the last fills the rest.
std::optional<std::uint32_t> ipv4_number(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::optional<std::uint64_t> part = ipv4_part(text.substr(0, dot));
    // A fifth part is refused here, as is an empty one such as the middle of "1..2".
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  std::uint64_t number = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    number |= parts[i] << (8 * (3 - i));
  }
  const std::uint64_t last = parts.back();
  // With n parts the last one fills 5 - n bytes: "127.1" leaves 24 bits for the 1 and gives
  // 2130706433, while in a four-part address the last must stay below 256.
  if (last >= (std::uint64_t(1) << (8 * (5 - parts.size())))) return std::nullopt;
  return std::uint32_t(number | last);
}

bool loopback_v6(std::string_view text) {
  boost::system::error_code failure;
  const auto address = boost::asio::ip::make_address_v6(std::string(text), failure);
  if (failure) return false;
  if (address.is_v4_mapped()) {
    const auto bytes = address.to_bytes();
    return bytes[12] == 127;
  }
  return address.is_loopback();
}

}  // namespace

std::string origin_authority(std::string_view origin) {
  const auto colon = origin.find(':');
  // The prefix is dropped just when it has the shape of a scheme; in "//mesa:80" the colon belongs
  // to the port and stays.
  if (colon != std::string_view::npos && colon > 0 && ascii_letter(origin[0]) &&
      std::all_of(origin.begin(), origin.begin() + colon, scheme_char))
    origin.remove_prefix(colon + 1);
  if (!origin.starts_with("//")) return {};
  origin.remove_prefix(2);
  return std::string(origin.substr(0, origin.find_first_of("/?#")));
}

bool origin_names_host(std::string_view origin, std::string_view host) {
  const std::string authority = origin_authority(origin);
  // Without the empty test, an Origin of "null" would match an empty host.
  return !authority.empty() && authority == host;
}

bool origin_names_page(std::string_view origin, std::string_view scheme, std::string_view host) {
  // The exact length makes the three pieces cover the whole text without overlap: "http" and
  // "mesa:80" need 4 + 3 + 7 = 14 characters.
  return origin.size() == scheme.size() + 3 + host.size() && origin.starts_with(scheme) &&
         origin.substr(scheme.size(), 3) == "://" && origin.ends_with(host);
}

bool page_origin_or_none(const http::Headers& headers, std::string_view scheme,
                         bool empty_is_foreign) {
  const std::optional<std::string> origin = headers.get("Origin");
  if (!origin || (origin->empty() && !empty_is_foreign)) return true;
  return origin_names_page(*origin, scheme, headers.value("Host"));
}

bool local_request(std::string_view peer_address, std::string_view host, std::uint16_t port) {
  if (peer_address != "127.0.0.1") return false;
  const std::string named = ascii_lower(std::string(host));
  const std::string suffix = ":" + std::to_string(port);
  // The port is required, so a bare "localhost" does not match even on port 80.
  return named == "127.0.0.1" + suffix || named == "localhost" + suffix;
}

bool host_names_loopback(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    return loopback_v6(name.substr(1, close - 1));
  }
  // More than one colon without brackets: an IPv6 literal written bare.
  if (std::count(name.begin(), name.end(), ':') > 1) return loopback_v6(name);
  name = name.substr(0, name.find(':'));
  std::string text = ascii_lower(std::string(name));
  if (text.ends_with('.')) text.pop_back();
  // The leading dot keeps a name like "notlocalhost" from matching.
  if (text == "localhost" || text.ends_with(".localhost")) return true;
  const std::optional<std::uint32_t> v4 = ipv4_number(text);
  // The top byte decides: 2130706433 is 0x7f000001, so the shift gives 127.
  return v4 && (*v4 >> 24) == 127;
}

}  // namespace zivora
