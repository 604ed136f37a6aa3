#pragma once
// JSON values and the text forms the system reads and writes.
//
// Values are nlohmann::ordered_json so that answers keep insertion order.
// Integers and floating-point numbers stay apart (100 vs 100.0).
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zivora::json {

using Value = nlohmann::ordered_json;

// Deeper nesting than this is refused when reading, so that code walking a
// value recursively cannot exhaust the stack on hostile input.
inline constexpr std::size_t kMaxDepth = 512;

// Strict reading: refuses duplicate keys, NaN and infinities (as literals or
// as numbers too large for a double), integers outside the 64-bit range
// (they would silently turn into floats), invalid UTF-8, trailing text and
// nesting deeper than kMaxDepth, and a leading byte-order mark.
// Throws zivora::InvalidValue.
Value parse_strict(std::string_view text);

// A request body's reading: strict as above, except for numbers, which all
// read as numbers. NaN, Infinity, -Infinity and a number too large for a
// double read as the largest double of their sign (NaN as the positive
// one), an integer beyond 64 bits as the double nearest it: each lies
// outside any range a route checks, so the route refuses it in its own
// words, and nothing read is a value that cannot be written again.
Value parse_request(std::string_view text);

struct WriteForm {
  bool sort_keys = false;
  bool ascii_only = false;  // escape U+007F and everything above as \uXXXX
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  // With ascii_only: false writes U+007F as itself, escaping only what lies
  // above ASCII.
  bool escape_delete = true;
};

// The compact canonical form of state files and signatures: sorted keys
// (by code point), "," and ":", ASCII-escaped, no trailing line break.
inline constexpr WriteForm kCompactCanonical{true, true, ",", ":"};
// The form of HTTP answers: insertion order, ", " and ": ", raw UTF-8.
inline constexpr WriteForm kAnswer{false, false, ", ", ": "};
// The ASCII-escaped ", " / ": " form used for fingerprints (sorted keys).
inline constexpr WriteForm kFingerprint{true, true, ", ", ": "};
// Insertion order, only characters above ASCII escaped: the identity texts
// and request bodies of the point-of-sale observer.
inline constexpr WriteForm kCompactAscii{false, true, ",", ":", false};
inline constexpr WriteForm kSpacedAscii{false, true, ", ", ": ", false};

// Writes a value in the given form. Refuses NaN and infinities and invalid
// UTF-8 in strings with zivora::InvalidValue, and values outside the JSON
// model (binary, discarded) with zivora::TypeError. Nothing partial is
// returned on failure.
std::string write(const Value& value, const WriteForm& form);

inline std::string compact_canonical(const Value& value) { return write(value, kCompactCanonical); }
inline std::string answer_text(const Value& value) { return write(value, kAnswer); }

// The truth of a configuration value as the desktop writes it: false, null,
// 0, "" and empty arrays and objects count as off; anything else as on.
bool truthy(const Value& value);

// Shortest text that reads back as the same double, laid out like
// 100.0, 1e+16, 1e-05, 1000000000000000.0. Refuses NaN and infinities.
std::string format_float(double value);

}  // namespace zivora::json
