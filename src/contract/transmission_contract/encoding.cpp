/*
 * Converts contract documents between wire text and values: base64url both ways, SHA-256 hex,
 * fresh ids, and JSON bytes in any of five encodings. parse picks the encoding with detect, skips
 * the byte-order mark, turns UTF-16 or UTF-32 into UTF-8 and hands the result to the strict
 * reader. Malformed text ends in a Fault with a fixed message, 401 from unb64 and 422 from parse.
 * The functions keep no state of their own between calls.
 */
#include "contract/transmission_contract/encoding.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "common/random.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "contract/identity/base64.h"
#include "contract/transmission_contract/fault.h"

namespace zivora::contract {
namespace {

// Counted in encoded characters, so at most 131072 / 4 * 3 = 98304 bytes come out of unb64.
constexpr std::size_t kMaxEncodedLength = 131072;

// Both characters are exchanged in a single pass, so a replaced one is not looked at again.
std::string swap_alphabet(std::string text, char from62, char from63, char to62, char to63) {
  for (char& c : text) {
    if (c == from62) {
      c = to62;
    } else if (c == from63) {
      c = to63;
    }
  }
  return text;
}

[[noreturn]] void invalid_json() { throw Fault(422, "INVALID_ARGUMENT", "Invalid JSON"); }

enum class Encoding { utf8, utf16le, utf16be, utf32le, utf32be };

struct Detected {
  Encoding encoding;
  std::size_t mark;  // bytes of the byte-order mark to skip
};

// JSON's rule for bytes: a byte-order mark, else the zero bytes that the
// first (ASCII) characters leave in UTF-16 and UTF-32.
Detected detect(std::string_view b) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  const auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv)) return {Encoding::utf32be, 4};
  // Must come before the UTF-16LE mark: FF FE 00 00 also begins with FF FE and would otherwise be
  // read as UTF-16 with a zero character.
  if (starts("\xFF\xFE\x00\x00"sv)) return {Encoding::utf32le, 4};
  if (starts("\xFE\xFF"sv)) return {Encoding::utf16be, 2};
  if (starts("\xFF\xFE"sv)) return {Encoding::utf16le, 2};
  if (starts("\xEF\xBB\xBF"sv)) return {Encoding::utf8, 3};
  if (b.size() >= 4) {
    // An opening brace is 00 7B in UTF-16BE but 00 00 00 7B in UTF-32BE, so the second byte
    // decides.
    if (at(0) == 0) return {at(1) != 0 ? Encoding::utf16be : Encoding::utf32be, 0};
    if (at(1) == 0) return {at(2) != 0 || at(3) != 0 ? Encoding::utf16le : Encoding::utf32le, 0};
  } else if (b.size() == 2) {
    // Two bytes can hold one whole UTF-16 document, such as the digit 1 as 00 31.
    if (at(0) == 0) return {Encoding::utf16be, 0};
    if (at(1) == 0) return {Encoding::utf16le, 0};
  }
  return {Encoding::utf8, 0};
}

// Reads one code unit, most significant byte first: 3D D8 in little-endian order gives 0xD83D. The
// caller ensures that offset + width stays inside the text.
std::uint32_t unit(std::string_view b, std::size_t offset, std::size_t width, bool big_endian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t index = big_endian ? offset + i : offset + width - 1 - i;
    value = (value << 8) | static_cast<unsigned char>(b[index]);
  }
  return value;
}

// UTF-16 or UTF-32 bytes as UTF-8; unpaired surrogates and values past
// U+10FFFF are refused.
std::string to_utf8_text(std::string_view b, Encoding encoding) {
  const bool big_endian = encoding == Encoding::utf16be || encoding == Encoding::utf32be;
  const std::size_t width = encoding == Encoding::utf16le || encoding == Encoding::utf16be ? 2 : 4;
  if (b.size() % width != 0) invalid_json();
  std::u32string code_points;
  for (std::size_t i = 0; i < b.size(); i += width) {
    std::uint32_t c = unit(b, i, width, big_endian);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 * width > b.size()) invalid_json();
      const std::uint32_t low = unit(b, i + width, width, big_endian);
      if (low < 0xDC00 || low > 0xDFFF) invalid_json();
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += width;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      invalid_json();
    }
    code_points.push_back(c);
  }
  return to_utf8(code_points);
}

}  // namespace

std::string b64(std::string_view bytes) {
  std::string text = swap_alphabet(identity::base64_encode(bytes), '+', '/', '-', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string unb64(std::string_view text) {
  const Fault refused(401, "UNAUTHENTICATED", "Invalid encoding");
  if (text.size() > kMaxEncodedLength) throw refused;
  std::string standard = swap_alphabet(std::string(text), '-', '_', '+', '/');
  // Restores the padding b64 strips: 43 characters get one "=", 86 get two, and the outer % 4
  // keeps a multiple of four unpadded.
  standard.append((4 - standard.size() % 4) % 4, '=');
  const auto bytes = identity::decode_strict_base64(standard);
  // Encoding again refuses everything else at once: "+", "/", any "=" and
  // unused bits that are set.
  if (!bytes || b64(*bytes) != text) throw refused;
  return *bytes;
}

std::string digest(std::string_view bytes) { return sha256_hex(bytes); }

std::string uid() { return uuid4(); }

json::Value parse(std::string_view data) {
  const Detected detected = detect(data);
  const std::string_view body = data.substr(detected.mark);
  try {
    if (detected.encoding == Encoding::utf8) return json::parse_strict(body);
    return json::parse_strict(to_utf8_text(body, detected.encoding));
  } catch (const Fault&) {
    throw;
  } catch (const std::exception&) {
    invalid_json();
  }
}

}  // namespace zivora::contract
