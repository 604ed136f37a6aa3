#include "support/secret_encodings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/percent_encoding.h"
#include "contract/identity/base64.h"

namespace zivora::testing {

namespace {

// `format` must take exactly one unsigned number and give at most 15 characters. "%%%02X" turns
// "ñ" (C3 B1) into "%C3%B1", and "%%25%02X" into "%25C3%25B1". The loop variable is unsigned so
// that C3 is not printed as FFFFFFC3.
std::string each_byte(const std::string& text, const char* format) {
  std::string out;
  char escape[16];
  for (const unsigned char byte : text) {
    std::snprintf(escape, sizeof escape, format, byte);
    out += escape;
  }
  return out;
}

// Calls `each` with every code point of the UTF-8 text.
template <typename Each>
void each_code_point(const std::string& text, Each each) {
  // The text must be valid UTF-8: the lead byte alone gives the length, and the bytes after it are
  // taken unchecked.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = text[i];
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // "ñ" is C3 B1: 3, shifted by six and joined with 0x31, gives 0xF1.
    std::uint32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (text[i + k] & 0x3F);
    each(code);
    i += length;
  }
}

// The text's UTF-16 code units, each given to `unit`.
template <typename Unit>
void each_utf16_unit(const std::string& text, Unit unit) {
  each_code_point(text, [&](std::uint32_t code) {
    // Code points past 0xFFFF take a surrogate pair: 0x1F511 less 0x10000 is 0xF511, which gives
    // 0xD83D and 0xDD11.
    if (code >= 0x10000) {
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      unit(code);
    }
  });
}

// Every character as JSON's "\u" escape, in UTF-16 code units.
std::string unicode_escaped(const std::string& text) {
  std::string out;
  char escape[16];
  each_utf16_unit(text, [&](std::uint32_t value) {
    std::snprintf(escape, sizeof escape, "\\u%04x", value);
    out += escape;
  });
  return out;
}

// As a Windows tool writes it: two bytes a code unit, the low one first.
std::string utf16le(const std::string& text) {
  std::string out;
  each_utf16_unit(text, [&](std::uint32_t value) {
    // Plain ASCII gets a zero byte after each character, so the result must be handled by its
    // size, not as a C string.
    out += char(value & 0xFF);
    out += char(value >> 8);
  });
  return out;
}

// Every character as an HTML character reference, decimal or hexadecimal.
std::string html_references(const std::string& text, const char* format) {
  // Works on code points, not UTF-16 units, so a character past 0xFFFF is one reference and not
  // two.
  std::string out;
  char reference[16];
  each_code_point(text, [&](std::uint32_t code) {
    std::snprintf(reference, sizeof reference, format, code);
    out += reference;
  });
  return out;
}

// Escapes the slash too, which JSON allows but does not require. Control characters pass
// unchanged.
std::string json_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '/' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `at` may not exceed the text's size, or substr() throws. Halves and thirds round down, so a
// secret of one character has the break in front of it.
std::string split(const std::string& text, std::size_t at, const char* line_break) {
  return text.substr(0, at) + line_break + text.substr(at);
}

}  // namespace

// The bytes FB FF are "+/8=" in base64 and "-_8" here.
std::string base64url(const std::string& bytes) {
  std::string out = identity::base64_encode(bytes);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::vector<SecretEncoding> secret_encodings() {
  // Base64 digits depend on where the secret falls in a group of three bytes: "abc" alone is
  // "YWJj", but "xabcyz" is "eGFiY3l6", which shares no such run. Hence the entries that start at
  // the second and third byte; "visita:" has seven bytes and so also shifts it to the second.
  return {
      {"as written", [](const std::string& s) { return s; }},
      {"split over two lines", [](const std::string& s) { return split(s, s.size() / 2, "\n"); }},
      {"split at CRLF", [](const std::string& s) { return split(s, s.size() / 3, "\r\n"); }},
      {"split over two lines, the second with the log's prefix",
       [](const std::string& s) {
         return split(s, s.size() / 2, "\n2025-03-01T18:04:09.250000Z captura: ");
       }},
      {"split after ffmpeg's prefix",
       [](const std::string& s) { return split(s, s.size() / 2, "\r\n[rtsp @ 0x55d0c1a2b3c0] "); }},
      {"percent-encoded", percent_encoded},
      {"every byte percent-encoded", [](const std::string& s) { return each_byte(s, "%%%02X"); }},
      {"percent-encoded twice",
       [](const std::string& s) { return percent_encoded(percent_encoded(s)); }},
      {"every byte percent-encoded twice",
       [](const std::string& s) { return each_byte(s, "%%25%02X"); }},
      {"UTF-16LE", utf16le},
      {"UTF-16LE at an odd byte", [](const std::string& s) { return "x" + utf16le(s); }, false},
      {"HTML decimal references", [](const std::string& s) { return html_references(s, "&#%u;"); }},
      {"HTML hexadecimal references",
       [](const std::string& s) { return html_references(s, "&#x%X;"); }},
      {"\\u escapes", unicode_escaped},
      {"JSON-escaped", json_escaped},
      {"\\x escapes", [](const std::string& s) { return each_byte(s, "\\x%02x"); }},
      {"hex", [](const std::string& s) { return each_byte(s, "%02x"); }},
      {"HEX", [](const std::string& s) { return each_byte(s, "%02X"); }},
      {"hex at an odd digit", [](const std::string& s) { return "f" + each_byte(s, "%02x") + "e"; },
       false},
      {"base64", [](const std::string& s) { return identity::base64_encode(s); }},
      {"base64url", base64url},
      {"base64 after a slash",
       [](const std::string& s) { return "ruta/" + identity::base64_encode(s); }, false},
      {"base64 from its second byte",
       [](const std::string& s) { return identity::base64_encode("x" + s + "yz"); }, false},
      {"base64 from its third byte",
       [](const std::string& s) { return identity::base64_encode("xy" + s + "z"); }, false},
      {"base64 in a Basic credential",
       [](const std::string& s) { return identity::base64_encode("visita:" + s); }, false},
  };
}

}  // namespace zivora::testing
