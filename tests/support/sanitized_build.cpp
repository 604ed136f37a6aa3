#include "support/sanitized_build.h"

namespace zivora::testing {

bool sanitized_build() { return ZIVORA_SANITIZED; }

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return limit * ZIVORA_TIME_FACTOR;
}

}  // namespace zivora::testing
