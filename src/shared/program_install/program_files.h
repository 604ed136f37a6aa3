#pragma once
// File operations shared by the replacement and the restore of a program.
#include <filesystem>
#include <string>
#include <vector>

namespace zivora::program_install {

// The file of the program folder that a start of the table runs.
inline constexpr const char* kProgramFile = "KorvaneZivoraZ9Q";

// SHA-256 of the whole file, in lowercase hexadecimal.
std::string file_digest(const std::filesystem::path& path);
// Copies content, mode bits and times onto `to`, replacing it.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);
// Forces the file's content (a folder's entries) to disk.
void sync_file(const std::filesystem::path& path);

// A file name from a journal as a path below a folder, split at either
// slash; InvalidValue "Ruta de respaldo no válida." for a name that is
// rooted, holds a ":" or a ".." component.
std::filesystem::path relative_name(const std::string& name);

// The temporary copies a replacement or a restore makes beside a program
// file ("<name>.native-partial", "<name>.restore-<32 hex>"), which a run
// cut off leaves behind.
bool program_temporary(const std::filesystem::path& path);
// Deletes the temporaries among `files` and drops them from the list.
void sweep_temporaries(std::vector<std::filesystem::path>& files);

}  // namespace zivora::program_install
