#pragma once
// What a test needs to know of a sanitized build (ZIVORA_SANITIZE), whose
// code runs several times slower and whose runtime works beside it.
#include <chrono>
#include <string>
#include <vector>

namespace zivora::testing {

// Whether this build is compiled with sanitizers.
bool sanitized_build();

// A test's time limit in this build: `limit` times the build's factor, 1 but
// for a sanitized build. A bound for waits in tests, not a speed
// requirement.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// The command line that runs `strace_command` ("strace", its options, then
// the traced program). LeakSanitizer cannot work under a tracer and ends the
// traced program with an error of its own, so a sanitized build turns leak
// checking off for it (strace's -E, right after the strace program the
// command begins with); nothing changes otherwise.
std::vector<std::string> under_strace(std::vector<std::string> strace_command);

}  // namespace zivora::testing
