/*
 * Turns the bytes of a request body into a JSON object. body_json chooses the size limit, has the
 * announced length checked, reads the bytes and passes them to parse_body, which brings the text
 * to UTF-8 and runs the strict parser. The encoding is told from the first bytes; UTF-16 and
 * UTF-32 are decoded here, and text taken for UTF-8 reaches the parser unchanged. body_json also
 * sets body_read_, from which raw later knows whether a body is still waiting on the connection.
 */
#include "services/table/table_api/request_body.h"

#include <string>

#include "common/api_error.h"
#include "common/request_body.h"
#include "platform/errors.h"
#include "services/table/table_api/handler.h"

namespace zivora::table_api {
namespace {

// Writes one code point as one to four bytes. Surrogates and values above 0x10ffff are not tested
// here, so callers must exclude them. For 0xf1 the two bytes are 0xc0 | 3 = 0xc3 and 0x80 | 0x31 =
// 0xb1.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xc0 | (code >> 6));
    out += char(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += char(0xe0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3f));
    out += char(0x80 | (code & 0x3f));
  } else {
    out += char(0xf0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3f));
    out += char(0x80 | ((code >> 6) & 0x3f));
    out += char(0x80 | (code & 0x3f));
  }
}

// Collects the most significant byte first, whatever the order in the text: the little-endian pair
// f1 00 is read from its end and gives 0x00f1. The caller makes sure that width bytes remain.
std::uint32_t unit_at(std::string_view bytes, std::size_t at, std::size_t width, bool big_endian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    std::size_t index = big_endian ? at + i : at + width - 1 - i;
    // Without the cast a byte from 0x80 up could be sign-extended and set the upper bits of value.
    value = (value << 8) | static_cast<unsigned char>(bytes[index]);
  }
  return value;
}

std::string from_utf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2) throw InvalidValue("truncated UTF-16 text");
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    std::uint32_t unit = unit_at(bytes, at, 2, big_endian);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      // The size is even, so this holds only when the high surrogate is the last unit.
      if (at + 4 > bytes.size()) throw InvalidValue("unpaired UTF-16 surrogate");
      std::uint32_t low = unit_at(bytes, at + 2, 2, big_endian);
      if (low < 0xdc00 || low > 0xdfff) throw InvalidValue("unpaired UTF-16 surrogate");
      // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
      append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
      // Steps over the low half; the loop adds the other two bytes.
      at += 2;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      throw InvalidValue("unpaired UTF-16 surrogate");
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::string from_utf32(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 4) throw InvalidValue("truncated UTF-32 text");
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    std::uint32_t code = unit_at(bytes, at, 4, big_endian);
    // Neither kind of value is a character, and append_utf8 would turn it into malformed UTF-8.
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      throw InvalidValue("invalid UTF-32 code point");
    }
    append_utf8(out, code);
  }
  return out;
}

// substr stops at the end of the text, so bytes shorter than the prefix simply compare unequal.
bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// The text as UTF-8, telling the encodings apart by their first bytes the
// way JSON readers commonly do (a byte-order mark, else where the zero bytes
// of ASCII text fall).
std::string as_utf8(std::string_view bytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the literal's full length; as a plain C string this mark would end at its
  // first zero byte.
  if (starts_with(bytes, "\x00\x00\xfe\xff"sv)) return from_utf32(bytes.substr(4), true);
  // Must come before the UTF-16 test: ff fe 00 00 also begins with ff fe and would be read as
  // UTF-16 with a zero unit.
  if (starts_with(bytes, "\xff\xfe\x00\x00"sv)) return from_utf32(bytes.substr(4), false);
  if (starts_with(bytes, "\xfe\xff"sv)) return from_utf16(bytes.substr(2), true);
  if (starts_with(bytes, "\xff\xfe"sv)) return from_utf16(bytes.substr(2), false);
  if (starts_with(bytes, "\xef\xbb\xbf"sv)) return std::string(bytes.substr(3));
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // JSON text starts with an ASCII character, so the zeros show the width: 00 7b is big-endian
  // UTF-16, 00 00 big-endian UTF-32, 7b 00 22 00 little-endian UTF-16 and 7b 00 00 00
  // little-endian UTF-32.
  if (bytes.size() >= 4) {
    if (!byte(0)) return byte(1) ? from_utf16(bytes, true) : from_utf32(bytes, true);
    if (!byte(1)) return byte(2) || byte(3) ? from_utf16(bytes, false) : from_utf32(bytes, false);
  } else if (bytes.size() == 2) {
    // Two bytes can hold just one UTF-16 unit, such as 31 00 for the number 1.
    if (!byte(0)) return from_utf16(bytes, true);
    if (!byte(1)) return from_utf16(bytes, false);
  }
  return std::string(bytes);
}

}  // namespace

json::Value parse_body(std::string_view bytes) {
  // The same strict reader as every other request body the system takes
  // in: a name given twice is refused rather than read as its last value.
  return json::parse_request(as_utf8(bytes));
}

// --- the request's body -------------------------------------------------------

json::Value RequestHandler::body_json() {
  // The larger limit needs both the exact path and a local request; from elsewhere the same path
  // keeps kBodyLimit.
  const std::int64_t limit =
      request_.path() == kSupportPreparePath && local_panel() ? kSupportPrepareLimit : kBodyLimit;
  std::string bytes;
  try {
    http::check_body_length(request_, {0, limit});
    // Set after the length check and before the read: a refused length leaves the body for raw to
    // discard, while a read that fails midway has already taken bytes, and the announced length no
    // longer tells how many remain.
    body_read_ = true;
    bytes = http::read_body_bytes(request_, {0, limit});
  } catch (const http::BodyRefusal& refusal) {
    if (refusal.out_of_range()) throw ApiError(413, "Solicitud demasiado grande");
    if (refusal.broken()) throw ApiError(400, "Solicitud inválida");
    throw InvalidValue(refusal.what());
  }
  // No body at all is the empty object.
  if (bytes.empty()) return json::Value::object();
  json::Value value = parse_body(bytes);
  // Valid JSON such as [] or 5 is refused here, so callers can rely on getting an object.
  if (!value.is_object()) throw ApiError(422, "Se requiere un objeto JSON");
  return value;
}

}  // namespace zivora::table_api
