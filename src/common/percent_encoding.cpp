/*
 * Turns percent escapes into bytes and bytes into escapes, one byte at a time and without regard
 * to multi-byte characters. Decoding never fails, since what isn't a full escape is copied as it
 * stands. It restores what encoding wrote with either setting of plus_is_space, because a "+" is
 * encoded as "%2B".
 */
#include "common/percent_encoding.h"

namespace zivora {
namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_escape_at(std::string_view text, std::size_t at) {
  // The size test comes first so that both digits exist before they are read: for "%4" at 0, 2 < 2
  // is false.
  return at + 2 < text.size() && text[at] == '%' && hex_value(text[at + 1]) >= 0 &&
         hex_value(text[at + 2]) >= 0;
}

std::string percent_decoded(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (percent_escape_at(text, i)) {
      // "%2B" gives 2 * 16 + 11 = 43, a "+" that the plus rule below never sees.
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += plus_is_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      // A plain char may be negative above 127 and would index outside kHex.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace zivora
