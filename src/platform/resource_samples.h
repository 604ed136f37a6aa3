#pragma once
// The machine's and one process's resource figures, as both health samplers
// of a table read them every 2 s. Both operations only read: they compute no
// rate and keep nothing between calls, so every percentage is worked out by
// the caller from two successive results.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace zivora::platform {

// {"available": true, "memoryLoadPercent", "totalMemoryBytes",
// "availableMemoryBytes", "cpuTimes"}: the memory in bytes, the share in use
// rounded to a whole percent, and [idle, total] CPU time of all processors
// in 100-nanosecond units since boot (the total counts the idle time), or
// null when the CPU times cannot be read. Exactly {"available": false} when
// the memory figures cannot be read.
nlohmann::ordered_json system_sample(const std::filesystem::path& proc = "/proc");

// {"pid", "cpuSeconds", "workingSetBytes", "privateBytes", "readBytes",
// "writeBytes"}: CPU seconds of all threads (null when unreadable), the
// resident and private memory (left out together when unreadable) and the
// bytes read and written (left out together when unreadable). Nothing when
// the process cannot be opened. Every figure is read through one handle on
// the process's folder, so a pid reused meanwhile never mixes in.
std::optional<nlohmann::ordered_json> process_sample(int pid,
                                                     const std::filesystem::path& proc = "/proc");

// Seconds since the machine started, the time spent suspended included.
double seconds_since_boot();

}  // namespace zivora::platform
