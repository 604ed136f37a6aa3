#pragma once
// Unicode case folding, for comparing what people type (e-mail addresses,
// names, window titles) without regard to letter case.
#include <string>

namespace zivora {

// `text` (UTF-8) case-folded by Unicode's full folding.
std::string case_folded(const std::string& text);

}  // namespace zivora
