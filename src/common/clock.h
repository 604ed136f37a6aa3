#pragma once
// The two clocks the system reads, as seconds in a double: wall time for
// what is stored or shown (Unix seconds), monotonic time for deadlines.
#include <chrono>

namespace zivora {

double unix_seconds(std::chrono::system_clock::time_point time);
// Seconds since 1970-01-01 UTC, as stored in REAL columns and JSON numbers.
double unix_now();
// Seconds on the monotonic clock: only differences mean anything.
double monotonic_now();

}  // namespace zivora
