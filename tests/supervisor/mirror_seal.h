#pragma once
// A reversible stand-in for the account's sealing: a sealed text is the
// plain one reversed, as long as it; opening anything that is no reversed
// JSON object fails, as a seal of another account would.
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace zivora::supervisor {

inline std::string mirror(std::string_view value, bool decode) {
  std::string text(value.rbegin(), value.rend());
  if (decode && !text.starts_with("{")) throw InvalidValue("not sealed here");
  return text;
}

}  // namespace zivora::supervisor
