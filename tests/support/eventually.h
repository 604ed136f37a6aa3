#pragma once
#include <chrono>
#include <functional>

namespace zivora::testing {

// Polls `condition` every 50 ms until it holds or `limit` passes; the value
// it last returned. A bound for waits in tests, not a speed requirement.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zivora::testing
