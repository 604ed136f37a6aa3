#pragma once
// File operations shared by the replacement and the restore of a program.
#include <filesystem>
#include <string>

namespace zivora::install {

// SHA-256 of the whole file, in lowercase hexadecimal.
std::string file_digest(const std::filesystem::path& path);
// Copies content, mode bits and times onto `to`, replacing it.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);
// Forces the file's content (a folder's entries) to disk.
void sync_file(const std::filesystem::path& path);

}  // namespace zivora::install
