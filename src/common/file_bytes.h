#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zivora {

// The whole content of a file. Throws OsError naming the file when it cannot
// be opened or read.
std::string read_file_bytes(const std::filesystem::path& path);
// The whole content of a file, nothing when it is absent or cannot be read:
// for files whose absence is an ordinary state.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

// Removes a file or an empty folder when it is there; for clean-up that must
// not fail, so a failure is ignored.
void remove_quietly(const std::filesystem::path& path);

}  // namespace zivora
