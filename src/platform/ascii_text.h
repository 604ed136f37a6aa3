#pragma once
// Lower case for protocol text (schemes, hosts, identifiers): ASCII letters
// only, so that neither a locale nor a multibyte character changes a
// comparison.
#include <string>

namespace zivora {

inline std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace zivora
