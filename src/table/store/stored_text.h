#pragma once
// Text forms shared by the session store's operations.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::store {

// Members in their own order, ", " and ": ", ASCII with "\u" escapes: the
// form of session metadata, stored answers, run lists and event details.
inline constexpr json::WriteForm kStoredForm{false, true, ", ", ": "};

// Length in characters (code points) of UTF-8 text.
inline std::size_t text_length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
  }
  return count;
}

}  // namespace zivora::store
