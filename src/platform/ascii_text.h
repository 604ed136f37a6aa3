#pragma once
// Character classes and lower case for protocol text (schemes, hosts,
// identifiers): ASCII only, so that neither a locale nor a multibyte
// character changes a comparison.
#include <string>

namespace zivora {

inline bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A character of a URL scheme, which begins with a letter.
inline bool scheme_char(char c) {
  return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

inline std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace zivora
