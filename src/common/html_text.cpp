#include "common/html_text.h"

namespace zivora {

std::string html_escaped(std::string_view text, bool apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe ? "&#x27;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zivora
