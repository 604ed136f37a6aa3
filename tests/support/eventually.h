#pragma once
#include <chrono>
#include <functional>

#include "support/sanitized_build.h"

namespace zivora::testing {

// Polls `condition` every 50 ms until it holds or scaled(`limit`) passes
// (longer in a sanitized build); the value it last returned. A bound for
// waits in tests, not a speed requirement.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zivora::testing
