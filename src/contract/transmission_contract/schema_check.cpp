/*
 * Evaluates a JSON value against a schema in two passes. The first walks the schema alone and
 * throws UnusableSchema for a keyword or keyword value it does not handle; the second walks schema
 * and value together and gives a yes or no. The second reads keyword values without testing their
 * form, so it relies on the first having passed on the same schema and definitions. A new Checker
 * serves each pass, and what outlives the calls is the process-wide cache of compiled patterns.
 * Patterns of one simple form are matched by a counted character set, the rest by std::regex.
 */
#include "contract/transmission_contract/schema_check.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "platform/mutex.h"

namespace zivora::contract {
namespace {

// Schemas nested (or references followed) along one path; deeper is refused
// rather than risking the stack, as is a reference loop that never reaches a
// member of the value.
constexpr int kMaxDepth = 256;
// std::regex recurses once per character of the text; longer texts never
// match a pattern, so no text can exhaust a thread's stack.
constexpr std::size_t kMaxPatternText = 1024;
constexpr std::string_view kRefPrefix = "#/$defs/";

// Being [[noreturn]], it can end a failed test in the middle of a function: the lines after the
// test may rely on the tested form.
[[noreturn]] void unusable(const std::string& why) {
  throw UnusableSchema("unusable schema: " + why);
}

// Exact for every int64, uint64 and double (a 64-bit mantissa holds each).
long double number(const json::Value& v) {
  // Unsigned is tested first because is_number_integer() holds for unsigned values too;
  // 18446744073709551615 read as int64 would come out as -1.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

// Integer by value, not by spelling: 3 and 3.0 pass, 3.5 does not, and neither does a non-number.
bool integral(const json::Value& v) {
  if (v.is_number_integer()) return true;  // unsigned too
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// The types overlap: 2.0 is both "number" and "integer". An unknown name gives false here, but
// check_usable has refused such a schema before.
bool of_type(const json::Value& v, const std::string& type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return integral(v);
  return false;
}

bool known_type(const json::Value& v) {
  static const std::set<std::string> kTypes = {"null",   "boolean", "object", "array",
                                               "number", "string",  "integer"};
  return v.is_string() && kTypes.count(v.get<std::string>()) > 0;
}

// Compares each pair, so the cost grows with the square of the length. Going through json_equal
// makes [1, 1.0] a repeat; an empty or one-item array is unique.
bool unique(const json::Value& array) {
  for (std::size_t i = 0; i < array.size(); ++i)
    for (std::size_t j = i + 1; j < array.size(); ++j)
      if (json_equal(array[i], array[j])) return false;
  return true;
}

// Takes 2 and 2.0, refuses -1 and 1.5. The type test comes first so that number() does not see a
// string or an object.
bool count_limit(const json::Value& v) { return integral(v) && number(v) >= 0; }

// A pattern of the one form the contract writes, "^[<class>]<count>$": a
// whole text of `min` to `max` characters, each of the class. A class holds
// printable ASCII characters and ranges of them (a "-" first or last stands
// for itself); the count is "{n}", "{m,n}", "{m,}", "+" or "*". It matches
// exactly the texts that std::regex matches, without its backtracking.
struct CharacterRun {
  std::bitset<128> members;
  std::size_t min = 0;
  std::size_t max = std::numeric_limits<std::size_t>::max();

  // Lengths are in bytes, which equals characters here because members are ASCII. With min 0 the
  // empty text matches, since all_of holds for an empty range.
  bool matches(std::string_view text) const {
    if (text.size() < min || text.size() > max) return false;
    return std::all_of(text.begin(), text.end(), [this](char c) {
      // Plain char may be signed; the cast keeps a byte of 0x80 or more from becoming a negative
      // index, and the size test then refuses it before test() could throw.
      const auto byte = static_cast<unsigned char>(c);
      return byte < members.size() && members.test(byte);
    });
  }
};

// Leaves out the characters that mean something else in a class, such as an escape or a negation;
// a pattern with one of them goes to std::regex. "-" passes here and is sorted out by
// character_run.
bool plain_class_character(char c) {
  return c > ' ' && c < 0x7f && c != '\\' && c != '[' && c != ']' && c != '^';
}

// The count after a class: "{n}", "{m,n}", "{m,}", "+" or "*", all of `count`.
bool read_count(std::string_view count, CharacterRun& run) {
  if (count == "+" || count == "*") {
    // `max` keeps its unlimited default for both signs.
    run.min = count == "+" ? 1 : 0;
    return true;
  }
  if (count.size() < 3 || count.front() != '{' || count.back() != '}') return false;
  count = count.substr(1, count.size() - 2);
  // Six digits at most cannot overflow size_t. The end pointer must reach the last digit, so "12a"
  // is refused, and so is "-1", as from_chars reads no sign into an unsigned type.
  const auto number = [](std::string_view digits, std::size_t& into) {
    if (digits.empty() || digits.size() > 6) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), into);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  const auto comma = count.find(',');
  // Without a comma the one number is both bounds: "{24}" gives min 24 and max 24.
  if (comma == std::string_view::npos) return number(count, run.min) && number(count, run.max);
  if (!number(count.substr(0, comma), run.min)) return false;
  // "{2,}" ends at the comma and leaves `max` unlimited, while "{,5}" has failed already on its
  // empty lower bound.
  if (comma + 1 == count.size()) return true;
  return number(count.substr(comma + 1), run.max) && run.min <= run.max;
}

// An empty result is no error: it means the pattern is not of this form and the regex decides
// alone. For "^[a-f0-9]{24}$" the bracket closes at index 8, the members are "a-f0-9" and the
// count is the 4 characters "{24}".
std::optional<CharacterRun> character_run(std::string_view pattern) {
  if (pattern.size() < 5 || !pattern.starts_with("^[") || !pattern.ends_with("$")) return {};
  const auto close = pattern.find(']', 2);
  if (close == std::string_view::npos || close == 2) return {};
  const std::string_view members = pattern.substr(2, close - 2);
  CharacterRun run;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const char first = members[i];
    if (!plain_class_character(first)) return {};
    if (first == '-') {
      if (i != 0 && i + 1 != members.size()) return {};
      run.members.set('-');
    } else if (i + 2 < members.size() && members[i + 1] == '-') {
      const char last = members[i + 2];
      // A reversed range such as "z-a", or one ending in "-", is left to std::regex, which settles
      // whether it is valid.
      if (!plain_class_character(last) || last == '-' || last < first) return {};
      for (int c = first; c <= last; ++c) run.members.set(std::size_t(c));
      // Moves to the range's last character; the loop's own step then passes it.
      i += 2;
    } else {
      run.members.set(std::size_t(first));
    }
  }
  if (!read_count(pattern.substr(close + 1, pattern.size() - close - 2), run)) return {};
  return run;
}

// A schema pattern, compiled once per process.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern)
      : run_(character_run(pattern)), regex_(pattern, std::regex::ECMAScript) {}

  // regex_search finds a match anywhere, as schema patterns are unanchored: "a" is found in "cat".
  // A run may test the whole text because its form is anchored at both ends.
  bool found_in(const std::string& text) const {
    return run_ ? run_->matches(text) : std::regex_search(text, regex_);
  }

 private:
  std::optional<CharacterRun> run_;
  std::regex regex_;  // compiled even for a run: it refuses what ECMAScript refuses
};

// The lock is held while compiling, so threads asking for the same pattern build it once. The
// returned pointer is copied under the lock and its Pattern is const, so matching goes on outside
// it. Good entries stay for the life of the process.
std::shared_ptr<const Pattern> compiled(const std::string& pattern) {
  struct Cache {
    platform::Mutex lock;
    std::map<std::string, std::shared_ptr<const Pattern>> entries GUARDED_BY(lock);
  };
  static Cache cache;
  const platform::LockGuard guard(cache.lock);
  auto& entry = cache.entries[pattern];
  if (!entry) {
    try {
      entry = std::make_shared<const Pattern>(pattern);
    } catch (const std::regex_error&) {
      // operator[] has already put an empty entry in the map; it is taken out before the throw,
      // and `entry` must not be used after that.
      cache.entries.erase(pattern);
      unusable("pattern " + pattern);
    }
  }
  return entry;
}

// Keeps a reference to the definitions, which must outlive it. The depth passed along counts
// schema nesting and followed references together.
class Checker {
 public:
  explicit Checker(const json::Value& defs) : defs_(defs) {}

  void check_usable(const json::Value& schema, int depth) {
    if (depth > kMaxDepth) unusable("nested too deep");
    if (schema.is_boolean()) return;
    if (!schema.is_object()) unusable("a schema must be an object or a boolean");
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string& keyword = it.key();
      const json::Value& v = it.value();
      if (keyword == "$schema" || keyword == "title" || keyword == "description" ||
          keyword == "format") {
        if (!v.is_string()) unusable(keyword);
      } else if (keyword == "$defs") {
        if (!v.is_object()) unusable(keyword);
      } else if (keyword == "$ref") {
        const std::string name = definition_name(v);
        // The name goes in before the descent, so definitions that refer to each other end the
        // walk: A to B to A stops at the second A. definition_name has made sure that the name
        // exists, which [] on a const object requires.
        if (checked_.insert(name).second) check_usable(defs_[name], depth + 1);
      } else if (keyword == "type") {
        const bool one = known_type(v);
        // A list of types must be non-empty and without repeats, and the loop below adds that each
        // entry is a known name.
        bool list = v.is_array() && !v.empty() && unique(v);
        for (const auto& type : v.is_array() ? v : json::Value::array())
          list = list && known_type(type);
        if (!one && !list) unusable(keyword);
      } else if (keyword == "properties") {
        if (!v.is_object()) unusable(keyword);
        for (const auto& member : v) check_usable(member, depth + 1);
      } else if (keyword == "required") {
        if (!v.is_array() || !unique(v)) unusable(keyword);
        for (const auto& name : v)
          if (!name.is_string()) unusable(keyword);
      } else if (keyword == "additionalProperties" || keyword == "items") {
        // Booleans pass as schemas, which allows "additionalProperties": false. An array under
        // "items" fails in the call, being neither object nor boolean.
        check_usable(v, depth + 1);
      } else if (keyword == "minItems" || keyword == "maxItems" || keyword == "minLength" ||
                 keyword == "maxLength") {
        if (!count_limit(v)) unusable(keyword);
      } else if (keyword == "uniqueItems") {
        if (!v.is_boolean()) unusable(keyword);
      } else if (keyword == "const") {
      } else if (keyword == "enum") {
        if (!v.is_array()) unusable(keyword);
      } else if (keyword == "pattern") {
        if (!v.is_string()) unusable(keyword);
        // Compiled for its failure: a bad pattern is reported before a value is looked at, and a
        // good one is in the cache when found_in is needed.
        compiled(v.get<std::string>());
      } else if (keyword == "minimum" || keyword == "maximum") {
        if (!v.is_number()) unusable(keyword);
      } else {
        unusable("keyword " + keyword);
      }
    }
  }

  // Keywords are joined by "and", and the first that refuses ends the walk; an empty object schema
  // accepts everything. This can still throw on a schema found usable, when references lead round
  // in a loop without entering the value.
  bool accepts(const json::Value& schema, const json::Value& value, int depth) const {
    if (depth > kMaxDepth) unusable("references nested too deep");
    if (schema.is_boolean()) return schema.get<bool>();
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      if (!keyword_accepts(schema, it.key(), it.value(), value, depth)) return false;
    }
    return true;
  }

 private:
  // Turns "#/$defs/scope" into "scope". Names with "/", "~" or "%" are refused because deeper
  // paths and escapes are not decoded here.
  std::string definition_name(const json::Value& ref) const {
    if (!ref.is_string()) unusable("$ref");
    const std::string& text = ref.get_ref<const std::string&>();
    if (text.rfind(kRefPrefix, 0) != 0) unusable("$ref " + text);
    const std::string name = text.substr(kRefPrefix.size());
    if (name.empty() || name.find_first_of("/~%") != std::string::npos) unusable("$ref " + text);
    if (!defs_.is_object() || !defs_.contains(name)) unusable("$ref " + text);
    return name;
  }

  // Keywords for values of whatever type come first, then those of the value's own type. One that
  // does not apply passes, such as "minLength" on a number, and so do annotations. `schema` is
  // handed on because "additionalProperties" needs its sibling "properties".
  bool keyword_accepts(const json::Value& schema, const std::string& keyword, const json::Value& k,
                       const json::Value& value, int depth) const {
    if (keyword == "$ref") return accepts(defs_[definition_name(k)], value, depth + 1);
    if (keyword == "type") {
      if (k.is_string()) return of_type(value, k.get<std::string>());
      for (const auto& type : k)
        if (of_type(value, type.get<std::string>())) return true;
      return false;
    }
    if (keyword == "const") return json_equal(k, value);
    if (keyword == "enum") {
      for (const auto& option : k)
        if (json_equal(option, value)) return true;
      return false;
    }
    if (value.is_object()) return object_keyword_accepts(schema, keyword, k, value, depth);
    if (value.is_array()) {
      if (keyword == "items") {
        for (const auto& item : value)
          if (!accepts(k, item, depth + 1)) return false;
        return true;
      }
      // The limit is read through number() since the usability check lets 2.0 stand as a count.
      if (keyword == "minItems") return value.size() >= number(k);
      if (keyword == "maxItems") return value.size() <= number(k);
      if (keyword == "uniqueItems") return !k.get<bool>() || unique(value);
      return true;
    }
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      if (keyword == "minLength" || keyword == "maxLength") {
        // Length is in code points, not bytes: "é" takes two bytes in UTF-8 and counts as one. A
        // text without a count fails both limits.
        const auto length = code_point_count(text);
        if (!length) return false;
        return keyword == "minLength" ? *length >= number(k) : *length <= number(k);
      }
      if (keyword == "pattern") {
        // The byte limit is tested first and holds for character runs as well: a text of 1025
        // bytes fails even a pattern that sets no upper count.
        return text.size() <= kMaxPatternText && compiled(k.get<std::string>())->found_in(text);
      }
      return true;
    }
    if (value.is_number()) {
      if (keyword == "minimum") return number(value) >= number(k);
      if (keyword == "maximum") return number(value) <= number(k);
    }
    return true;
  }

  bool object_keyword_accepts(const json::Value& schema, const std::string& keyword,
                              const json::Value& k, const json::Value& value, int depth) const {
    if (keyword == "properties") {
      // An absent member passes here; its presence is the business of "required".
      for (auto it = k.begin(); it != k.end(); ++it) {
        const auto member = value.find(it.key());
        if (member != value.end() && !accepts(it.value(), *member, depth + 1)) return false;
      }
      return true;
    }
    if (keyword == "required") {
      for (const auto& name : k)
        if (!value.contains(name.get<std::string>())) return false;
      return true;
    }
    if (keyword == "additionalProperties") {
      // Without "properties" each member counts as additional. With properties {a}, the value {a,
      // b} and `k` false, "a" is skipped and "b" is refused.
      const auto properties = schema.find("properties");
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (properties != schema.end() && properties->contains(it.key())) continue;
        if (!accepts(k, it.value(), depth + 1)) return false;
      }
      return true;
    }
    return true;
  }

  const json::Value& defs_;
  std::set<std::string> checked_;  // definitions already found usable
};

}  // namespace

bool json_equal(const json::Value& a, const json::Value& b) {
  // Numbers are taken before the type comparison, because 1 and 1.0 are stored under different
  // types.
  if (a.is_number() && b.is_number()) return number(a) == number(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each member of `a` in `b` is enough; `b` need not
    // be searched in turn.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A `list` that is not an array gives false instead of an error.
bool json_among(const json::Value& list, const json::Value& item) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const json::Value& entry) {
           return json_equal(entry, item);
         });
}

// Walks the schema anew on each call, even for one already found usable.
bool schema_accepts(const json::Value& defs, const json::Value& schema, const json::Value& value) {
  check_schema_usable(defs, schema);
  return usable_schema_accepts(defs, schema, value);
}

void check_schema_usable(const json::Value& defs, const json::Value& schema) {
  Checker(defs).check_usable(schema, 0);
}

bool usable_schema_accepts(const json::Value& defs, const json::Value& schema,
                           const json::Value& value) {
  return Checker(defs).accepts(schema, value, 0);
}

}  // namespace zivora::contract
