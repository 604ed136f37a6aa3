#include "common/case_fold.h"

#include <unicode/unistr.h>

namespace zivora {

std::string case_folded(const std::string& text) {
  std::string folded;
  icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(folded);
  return folded;
}

}  // namespace zivora
