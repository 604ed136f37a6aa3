#pragma once
// Reading a file that another program writes and anyone may replace: only a
// regular file is read, and the opening never waits, so that a FIFO or a
// device left in its place cannot hold the reading thread.
#include <filesystem>
#include <optional>
#include <string>

namespace zivora::platform {

// The whole content of the regular file at `path` (a link to one counts as
// one); none when nothing has that name. Throws OsError, naming the file by
// its last name only, when the entry is not a regular file (a folder, a
// FIFO) or cannot be opened or read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace zivora::platform
