/*
 * Converts text between UTF-8 and code points, and trims and measures it. code_points is the
 * strict decoder that validity, checked counting and trimming of byte strings go through, while
 * character_count and first_characters only look for bytes that are not continuation bytes and so
 * accept malformed input too.
 */
#include "common/utf8.h"

namespace zivora {

namespace {
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Each sequence is decoded from its lead byte, which gives the length and the high bits, then six
// bits per continuation byte. For C3 A9, the lead leaves 3 and (3 << 6) | 0x29 gives U+00E9. Empty
// text yields an empty string, not nullopt.
std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // C0 and C1 could only start overlong forms, so the range begins at C2 and two-byte
      // sequences need no minimum check later.
      extra = 1, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, c = lead & 0x07;
    } else {
      return std::nullopt;
    }
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= text.size()) return std::nullopt;
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return std::nullopt;
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// Does not validate: a surrogate would be written as three bytes that code_points refuses. U+20AC
// becomes E2 82 AC.
std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming keeps them.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string trim_unicode_space(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && unicode_space(text[begin])) ++begin;
  while (end > begin && unicode_space(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

// Decoding comes first because many of these spaces take several bytes in UTF-8.
std::string trim_unicode_space(const std::string& text) {
  const std::optional<std::u32string> points = code_points(text);
  return points ? to_utf8(trim_unicode_space(*points)) : text;
}

bool valid_utf8(std::string_view text) { return code_points(text).has_value(); }

std::optional<std::size_t> code_point_count(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  return character_count(text);
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += !continuation_byte(c);
  return count;
}

std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // The cut falls on the byte that starts character number limit + 1. For 61 C3 A9 62 and limit
    // 2, that is the byte at 3, so 61 C3 A9 is returned.
    if (!continuation_byte(text[at]) && count++ == limit) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

}  // namespace zivora
