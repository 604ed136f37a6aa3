#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zivora {

// The most a whole-file read takes in unless its caller says more: far
// above any state file this program writes (sealed JSON of a few KiB, a
// configuration, a journal) and the pages and scripts it serves (hls.js,
// the largest, is under 1 MiB), far below what would strain the table PC.
// A file past it, a sparse one or one that ran away, is refused before it
// costs memory.
inline constexpr std::uint64_t kStateFileBytes = 16 * 1024 * 1024;

// The whole content of a regular file (a link to one counts as one), at most
// `limit` bytes. Throws OsError naming the file when it is not there, is no
// regular file (a folder, a FIFO: never waited on), holds more than `limit`
// bytes or cannot be read.
std::string read_file_bytes(const std::filesystem::path& path,
                            std::uint64_t limit = kStateFileBytes);
// The whole content of a file, nothing when it is absent or cannot be read
// (too large included): for files whose absence is an ordinary state.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path,
                                                std::uint64_t limit = kStateFileBytes);

// Removes a file or an empty folder when it is there; for clean-up that must
// not fail, so a failure is ignored.
void remove_quietly(const std::filesystem::path& path);

}  // namespace zivora
