#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace zivora::json {
namespace {

// Builds the value from nlohmann's SAX events, adding the checks that its
// own DOM parser leaves out (duplicate keys, integer overflow, depth).
class StrictBuilder {
 public:
  // With `wide_integers`, an integer beyond 64 bits is kept as the double
  // nearest it instead of being refused.
  explicit StrictBuilder(bool wide_integers = false) : wide_integers_(wide_integers) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Value::number_integer_t value) { return put(value); }
  bool number_unsigned(Value::number_unsigned_t value) { return put(value); }

  bool number_float(Value::number_float_t value, const Value::string_t& text) {
    // nlohmann reads an integer too large for 64 bits as a double; that would
    // change its kind and so its canonical bytes.
    if (!wide_integers_ && text.find_first_of(".eE") == std::string::npos) {
      throw InvalidValue("JSON integer out of range: " + text);
    }
    return put(value);
  }

  bool string(Value::string_t& value) { return put(std::move(value)); }

  bool binary(Value::binary_t&) { throw InvalidValue("JSON text cannot hold binary values"); }

  bool start_object(std::size_t) {
    open(Value::object());
    keys_.emplace_back();
    return true;
  }

  bool key(Value::string_t& key) {
    if (!keys_.back().insert(key).second) {
      throw InvalidValue("duplicate JSON object key: " + key);
    }
    pending_key_ = std::move(key);
    return true;
  }

  bool end_object() {
    keys_.pop_back();
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    open(Value::array());
    return true;
  }

  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Value::exception& error) {
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    std::string_view message = error.what();
    if (auto bracket = message.find("] ");
        !message.empty() && message[0] == '[' && bracket != std::string_view::npos) {
      message.remove_prefix(bracket + 2);
    }
    throw InvalidValue(std::string(message));
  }

  Value take() { return std::move(root_); }

 private:
  Value* put(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Value::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // Keys are already known to be unique; appending to the underlying vector
    // skips ordered_map's linear search, which would make large objects
    // quadratic.
    auto& members = parent.get_ref<Value::object_t&>();
    members.Container::emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }

  void open(Value container) {
    if (open_.size() >= kMaxDepth) {
      throw InvalidValue("JSON nesting too deep");
    }
    // The pointer stays valid: only the innermost open container grows.
    open_.push_back(put(std::move(container)));
  }

  bool wide_integers_;
  Value root_;
  std::vector<Value*> open_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
};

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHexDigits[(unit >> 12) & 0xf];
  out += kHexDigits[(unit >> 8) & 0xf];
  out += kHexDigits[(unit >> 4) & 0xf];
  out += kHexDigits[unit & 0xf];
}

// Decodes one UTF-8 sequence at text[pos], advancing pos. Refuses overlong
// forms, surrogates and code points above U+10FFFF.
std::uint32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length;
  std::uint32_t code_point;
  std::uint32_t minimum;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, code_point = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code_point = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    throw InvalidValue("invalid UTF-8 in JSON string");
  }
  if (text.size() - pos < length) {
    throw InvalidValue("invalid UTF-8 in JSON string");
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xc0) != 0x80) {
      throw InvalidValue("invalid UTF-8 in JSON string");
    }
    code_point = (code_point << 6) | (next & 0x3f);
  }
  if (code_point < minimum || code_point > 0x10ffff ||
      (code_point >= 0xd800 && code_point <= 0xdfff)) {
    throw InvalidValue("invalid UTF-8 in JSON string");
  }
  pos += length;
  return code_point;
}

class Writer {
 public:
  explicit Writer(const WriteForm& form) : form_(form) {}

  void value(const Value& value) {
    switch (value.type()) {
      case Value::value_t::null:
        out_ += "null";
        break;
      case Value::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
        integer(value.get<Value::number_integer_t>());
        break;
      case Value::value_t::number_unsigned:
        integer(value.get<Value::number_unsigned_t>());
        break;
      case Value::value_t::number_float:
        out_ += format_float(value.get<double>());
        break;
      case Value::value_t::string:
        string(value.get_ref<const Value::string_t&>());
        break;
      case Value::value_t::array:
        array(value.get_ref<const Value::array_t&>());
        break;
      case Value::value_t::object:
        object(value.get_ref<const Value::object_t&>());
        break;
      case Value::value_t::binary:
      case Value::value_t::discarded:
        throw TypeError("value cannot be written as JSON");
    }
  }

  std::string take() { return std::move(out_); }

 private:
  template <typename Integer>
  void integer(Integer number) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, result.ptr);
  }

  void string(std::string_view text) {
    out_ += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const std::uint32_t code_point = decode_utf8(text, pos);
      switch (code_point) {
        case '"':
          out_ += "\\\"";
          continue;
        case '\\':
          out_ += "\\\\";
          continue;
        case '\n':
          out_ += "\\n";
          continue;
        case '\r':
          out_ += "\\r";
          continue;
        case '\t':
          out_ += "\\t";
          continue;
        case '\b':
          out_ += "\\b";
          continue;
        case '\f':
          out_ += "\\f";
          continue;
      }
      if (code_point < 0x20) {
        append_u_escape(out_, code_point);
      } else if (form_.ascii_only &&
                 (code_point > 0x7f || (code_point == 0x7f && form_.escape_delete))) {
        if (code_point > 0xffff) {
          const std::uint32_t offset = code_point - 0x10000;
          append_u_escape(out_, 0xd800 | (offset >> 10));
          append_u_escape(out_, 0xdc00 | (offset & 0x3ff));
        } else {
          append_u_escape(out_, code_point);
        }
      } else {
        out_.append(text.substr(start, pos - start));
      }
    }
    out_ += '"';
  }

  void array(const Value::array_t& items) {
    out_ += '[';
    bool first = true;
    for (const Value& item : items) {
      if (!first) out_ += form_.item_separator;
      first = false;
      value(item);
    }
    out_ += ']';
  }

  void object(const Value::object_t& members) {
    std::vector<const Value::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& member : members) order.push_back(&member);
    if (form_.sort_keys) {
      // Bytewise order of UTF-8 is code-point order.
      std::sort(order.begin(), order.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* member : order) {
      if (!first) out_ += form_.item_separator;
      first = false;
      string(member->first);
      out_ += form_.key_separator;
      value(member->second);
    }
    out_ += '}';
  }

  const WriteForm& form_;
  std::string out_;
};

// The text of the largest double; it reads back as exactly that value.
constexpr std::string_view kLargestDouble = "1.7976931348623157e308";

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, JSON's number and nothing else.
bool json_number(std::string_view token) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
    return at > from;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < token.size() && token[at] == '.' && (++at, !digits())) return false;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == token.size();
}

// A JSON number whose value lies beyond the largest double (not one that is
// merely too small, which reads as zero).
bool overflows_double(std::string_view token) {
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc::result_out_of_range) return false;
  // Out of range either way: the power of ten of the first digit that is not
  // zero tells which.
  const std::size_t exponent_at = token.find_first_of("eE");
  const std::string_view digits = token.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view written = token.substr(exponent_at + 1);
    if (written.starts_with('+')) written.remove_prefix(1);
    if (std::from_chars(written.data(), written.data() + written.size(), exponent).ec !=
        std::errc())
      exponent = written.starts_with('-') ? std::numeric_limits<long long>::min() / 2
                                          : std::numeric_limits<long long>::max() / 2;
  }
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const long long place = first < point ? static_cast<long long>(point - first - 1)
                                        : -static_cast<long long>(first - point);
  return place + exponent > 0;
}

// Where a JSON value may begin: after nothing, "[", "," or ":" (blanks aside).
bool value_may_start(const std::string& written) {
  const std::size_t last = written.find_last_not_of(" \t\r\n");
  return last == std::string::npos || written[last] == '[' || written[last] == ',' ||
         written[last] == ':';
}

bool value_ends_at(std::string_view text, std::size_t at) {
  return at == text.size() ||
         std::string_view(" \t\r\n,]}").find(text[at]) != std::string_view::npos;
}

// The length of the NaN, Infinity or -Infinity at `at`, 0 when there is none.
std::size_t non_finite_word(std::string_view text, std::size_t at) {
  for (const std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
    if (text.substr(at, word.size()) == word && value_ends_at(text, at + word.size()))
      return word.size();
  }
  return 0;
}

// The text with each NaN, Infinity and -Infinity, and each number too large
// for a double, written as the largest double of its sign (NaN as the
// positive one). Strings are copied as they are; anything that is no JSON
// stays for the parser to refuse.
std::string with_numbers_in_range(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    std::size_t end = at + 1;
    if (c == '"') {
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(at, end - at));
    } else if (const std::size_t word = non_finite_word(text, at); word && value_may_start(out)) {
      if (c == '-') out += '-';
      out.append(kLargestDouble);
      end = at + word;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      end = text.find_first_not_of("+-.0123456789eE", at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view token = text.substr(at, end - at);
      if (json_number(token) && overflows_double(token) && value_may_start(out)) {
        if (c == '-') out += '-';
        out.append(kLargestDouble);
      } else {
        out.append(token);
      }
    } else {
      out += c;
    }
    at = end;
  }
  return out;
}

void check_plain_text(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // let anything after it pass; JSON never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) {
    throw InvalidValue("NUL byte in JSON text");
  }
  // nlohmann skips a byte-order mark; a file that needs one dropped says so itself.
  if (text.starts_with("\xEF\xBB\xBF")) throw InvalidValue("byte-order mark before JSON text");
}

Value parse_with(StrictBuilder builder, std::string_view text) {
  Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                   /*strict=*/true, /*ignore_comments=*/false);
  return builder.take();
}

}  // namespace

Value parse_strict(std::string_view text) {
  check_plain_text(text);
  return parse_with(StrictBuilder(), text);
}

Value parse_request(std::string_view text) {
  check_plain_text(text);
  return parse_with(StrictBuilder(/*wide_integers=*/true), with_numbers_in_range(text));
}

std::string write(const Value& value, const WriteForm& form) {
  Writer writer(form);
  writer.value(value);
  return writer.take();
}

std::string format_float(double value) {
  if (!std::isfinite(value)) {
    throw InvalidValue("NaN and infinities cannot be written as JSON");
  }
  // Shortest round-trip digits, e.g. "-1.2345e+17".
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, result.ptr - buffer);

  std::string out;
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  if (e > 1) digits.append(scientific.substr(2, e - 2));
  int exponent = 0;
  std::from_chars(scientific.data() + e + 2, scientific.data() + scientific.size(), exponent);
  if (scientific[e + 1] == '-') exponent = -exponent;

  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto integral = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integral) {
      out += digits;
      out.append(integral - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integral);
      out += '.';
      out.append(digits, integral);
    }
  }
  return out;
}

bool truthy(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace zivora::json
