#pragma once
// Text placed into an HTML page that the server writes itself.
#include <string>
#include <string_view>

namespace zivora {

// `text` with "&", "<", ">" and '"' as the named character references, and,
// with `apostrophe`, "'" as "&#x27;"; nothing else changes.
std::string html_escaped(std::string_view text, bool apostrophe = false);

}  // namespace zivora
