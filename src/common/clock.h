#pragma once
// The two clocks the system reads, as seconds in a double: wall time for
// what is stored or shown (Unix seconds), monotonic time for deadlines.
#include <chrono>
#include <string>

namespace zivora {

double unix_seconds(std::chrono::system_clock::time_point time);
// A file's time (std::filesystem::file_time_type) as Unix seconds.
double unix_seconds(std::chrono::file_clock::time_point time);
// Seconds since 1970-01-01 UTC, as stored in REAL columns and JSON numbers.
double unix_now();
// Seconds on the monotonic clock: only differences mean anything.
double monotonic_now();
// Seconds on the monotonic clock that keeps counting while the computer
// sleeps: for limits about a person, such as how long a login lasts, where a
// laptop shut overnight must not hold a window open.
double boottime_now();

// ISO-8601 UTC with six digits of microseconds and "+00:00", the fraction
// left out when it is 0: the time text of stored records.
std::string time_text(std::chrono::system_clock::time_point time);

}  // namespace zivora
