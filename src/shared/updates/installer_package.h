#pragma once
// The installer of a table or Center update on this system: a ZIP of the new
// program folder whose last line, the archive's comment, stamps its version
// ("ZIVORA-VERSION 0.17.7" and a line feed). Other installers (scripts,
// binaries) carry the same line at their very end.
#include <cstdint>
#include <filesystem>
#include <string>

#include "shared/updates/manifest.h"

namespace zivora::updates {

inline constexpr const char* kNotInstaller = "El archivo no es un instalador reconocido";
// Bound of each entry and of the sum of a program package's entries.
inline constexpr std::uint64_t kMaxPackageBytes = 4294967296ULL;

// The line that stamps `version`.
std::string version_stamp(const std::string& version);

// The version stamped at the end of the file, as three numbers of 0 to
// 65535. UpdateError "No se pudo leer la versión del instalador" (unreadable),
// kNotInstaller (no stamp), "El instalador no tiene versión" (an empty one),
// "Información de versión inválida" (anything else than three numbers).
VersionTuple installer_version(const std::filesystem::path& path);

// The program folder packed as the table's installer, stamped with
// `version`: every regular file by its relative "/" name with its mode bits.
// Throws InvalidValue for a link or any other kind of entry in the folder.
std::string pack_program(const std::filesystem::path& folder, const std::string& version);

// UpdateError kNotInstaller unless the installer is a package this system
// can install: only regular files with plain relative names, each once, none
// above the size bound, and the program's executable at the top.
void check_package(const std::filesystem::path& installer);

// Checks the package as check_package does and writes its files, with their
// mode bits, into `destination`, which must not exist yet. Every entry is
// read back whole, so a wrong size or CRC fails before the package is used.
void extract_package(const std::filesystem::path& installer,
                     const std::filesystem::path& destination);

}  // namespace zivora::updates
