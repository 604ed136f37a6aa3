// RFC 8785 writer: its own code rather than a setting of the common JSON
// writer, because member order (UTF-16 code units), number form (ECMAScript)
// and escaping all differ from the compact canonical form.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "contract/transmission_contract/encoding.h"
#include "platform/errors.h"

namespace zivora::contract {
namespace {

// Every integer up to this bound has a double of its own; above it 2^53 and 2^53 + 1 read back as
// the same number, so a reader that parses into doubles could see another value.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

[[noreturn]] void outside_domain(const std::string& what) {
  throw InvalidValue("value outside the RFC 8785 domain: " + what);
}

// Yields a sort key only; the name itself is written from its UTF-8 form. The two orders differ:
// U+FB33 sorts before U+1F600 by UTF-8 bytes (EF before F0) but after it by UTF-16 units (D83D
// before FB33).
std::u16string utf16(const std::string& text) {
  const auto points = code_points(text);
  if (!points) outside_domain("text is not valid UTF-8");
  std::u16string units;
  for (const char32_t c : *points) {
    // U+1F600 minus 0x10000 is 0xF600: its high bits 0x3D give 0xD83D and its low ten bits 0x200
    // give 0xDE00.
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

// Validates before it writes, and from 0x20 up copies bytes as they stand apart from the quote and
// backslash, so "/", DEL and multi-byte characters stay unescaped.
void write_string(std::string& out, const std::string& text) {
  if (!valid_utf8(text)) outside_domain("text is not valid UTF-8");
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Number::toString of ECMAScript from the shortest digits that read back as
// the same double.
void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) outside_domain("NaN or infinity");
  if (value == 0) {
    out.push_back('0');  // -0 too
    return;
  }
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char buffer[64];
  // Without a precision to_chars gives the shortest digits that round-trip, at most 17, so with
  // point and exponent they always fit the 64 bytes and the error code needs no test.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string scientific(buffer, result.ptr);  // "d.ddde±XX"
  const auto e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int k = static_cast<int>(digits.size());
  // 125.0 arrives as "1.25e+02": digits "125", k = 3 and n = 3, so the point falls behind the last
  // digit.
  const int n = std::atoi(scientific.c_str() + e + 1) + 1;  // position of the decimal point
  // Whole numbers below 1e21 are padded with zeros: 1e20 has k = 1 and n = 21 and gets 20 of them,
  // while 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // 123.5 has digits "1235" and n = 3, which splits into "123" and "5".
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.000001 has n = -5, so five zeros go before the digit; 1e-7 has n = -6 and takes the
    // exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    // Printed afresh from the number because to_chars pads the exponent to two digits: "1e-07" has
    // to come out as "1e-7".
    out += std::to_string(std::abs(n - 1));
  }
}

// Recurses through arrays and objects, appending as it goes, so a throw leaves `out` half written.
// The integer bound applies to integer types alone: a double 1e20 is written in full, and a double
// 1.0 gives the same "1" as the integer.
void write_value(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      out += "null";
      return;
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::Value::value_t::number_integer: {
      const std::int64_t number = value.get<std::int64_t>();
      // Negated as unsigned, since negating the smallest int64 as a signed value would overflow.
      const std::uint64_t magnitude =
          number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
      if (magnitude > kMaxSafeInteger) outside_domain("integer beyond 2^53 - 1");
      out += std::to_string(number);
      return;
    }
    case json::Value::value_t::number_unsigned: {
      const std::uint64_t number = value.get<std::uint64_t>();
      if (number > kMaxSafeInteger) outside_domain("integer beyond 2^53 - 1");
      out += std::to_string(number);
      return;
    }
    case json::Value::value_t::number_float:
      write_double(out, value.get<double>());
      return;
    case json::Value::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case json::Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::Value::value_t::object: {
      // Points into the object being written, which stays unchanged until the members are out; the
      // UTF-16 key is made once here instead of at every comparison.
      struct Member {
        std::u16string order;
        const std::string* name;
        const json::Value* value;
      };
      std::vector<Member> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it)
        members.push_back({utf16(it.key()), &it.key(), &it.value()});
      std::sort(members.begin(), members.end(),
                [](const Member& a, const Member& b) { return a.order < b.order; });
      out.push_back('{');
      bool first = true;
      for (const Member& member : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, *member.name);
        out.push_back(':');
        write_value(out, *member.value);
      }
      out.push_back('}');
      return;
    }
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded:
      outside_domain("not a JSON value");
  }
}

}  // namespace

// Collects into a string of its own, so a value outside the domain throws and no partial text
// reaches the caller.
std::string canonical(const json::Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace zivora::contract
