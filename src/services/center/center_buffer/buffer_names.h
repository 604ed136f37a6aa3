#pragma once
// The name forms of the Center's buffer folder.
#include <string_view>

namespace zivora::center {

inline bool lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Table ids, job folders and clip ids: 36 lower-case hex digits or "-".
inline bool uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

// A table's recording session: 32 lower-case hex digits.
inline bool session_text(std::string_view text) { return lower_hex(text, 32); }

// A chunk key: 24 lower-case hex digits.
inline bool key_text(std::string_view text) { return lower_hex(text, 24); }

}  // namespace zivora::center
