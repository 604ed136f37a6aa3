#pragma once
// An ordered list of HTTP header fields, shared by the server and the client.
//
// Order and spelling are kept exactly as added or received, because several
// answers of the system are specified header by header; lookups ignore the
// letter case of names, as HTTP requires.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zivora::http {

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, even when one of the same name exists.
  Headers& add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  // Replaces the value of the first field of that name in its place and drops
  // the others; appends when there is none.
  Headers& set(std::string_view name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return iequals(f.first, name); });
    if (first == fields_.end()) {
      fields_.emplace_back(std::string(name), std::move(value));
      return *this;
    }
    first->second = std::move(value);
    fields_.erase(std::remove_if(std::next(first), fields_.end(),
                                 [&](const Field& f) { return iequals(f.first, name); }),
                  fields_.end());
    return *this;
  }

  // Removes every field of that name; returns how many there were.
  std::size_t remove(std::string_view name) {
    auto end = std::remove_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return iequals(f.first, name); });
    std::size_t removed = std::size_t(fields_.end() - end);
    fields_.erase(end, fields_.end());
    return removed;
  }

  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& f : fields_) {
      if (iequals(f.first, name)) return f.second;
    }
    return std::nullopt;
  }

  // The first value of that name, or empty text when absent: most rules of the
  // system treat an absent header as an empty one.
  std::string value(std::string_view name) const { return get(name).value_or(std::string()); }

  std::vector<std::string> get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& f : fields_) {
      if (iequals(f.first, name)) values.push_back(f.second);
    }
    return values;
  }

  bool contains(std::string_view name) const { return get(name).has_value(); }

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const std::vector<Field>& fields() const { return fields_; }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// True when the text may stand as a header name (an HTTP token).
inline bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// True when the text may stand as a header value without breaking the
// message's framing (no line breaks, no other control characters but tab).
inline bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace zivora::http
