#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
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
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Value::number_integer_t value) { return put(value); }
  bool number_unsigned(Value::number_unsigned_t value) { return put(value); }

  bool number_float(Value::number_float_t value, const Value::string_t& text) {
    // nlohmann reads an integer too large for 64 bits as a double; that would
    // change its kind and so its canonical bytes.
    if (text.find_first_of(".eE") == std::string::npos) {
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

}  // namespace

Value parse_strict(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // let anything after it pass; JSON never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) {
    throw InvalidValue("NUL byte in JSON text");
  }
  // nlohmann skips a byte-order mark; a file that needs one dropped says so itself.
  if (text.starts_with("\xEF\xBB\xBF")) throw InvalidValue("byte-order mark before JSON text");
  StrictBuilder builder;
  Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                   /*strict=*/true, /*ignore_comments=*/false);
  return builder.take();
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
