#pragma once
// What a test needs to know of a sanitized build (ZIVORA_SANITIZE), whose
// code runs several times slower and whose runtime works beside it.
#include <chrono>

namespace zivora::testing {

// Whether this build is compiled with sanitizers.
bool sanitized_build();

// A test's time limit in this build: `limit` times the build's factor, 1 but
// for a sanitized build. A bound for waits in tests, not a speed
// requirement.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

}  // namespace zivora::testing
