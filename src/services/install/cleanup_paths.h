#pragma once
// The uninstall cleanup never follows or crosses a link: every path it
// builds passes `safe`, every folder it deletes from is walked by
// `tree_files`. On this platform a link is a symbolic link on the way to a
// path, or below a walked folder a symbolic link or another file system
// mounted there; FIFOs, sockets and devices are other kinds, never listed.
#include <filesystem>
#include <functional>
#include <vector>

namespace zivora::install {

inline constexpr const char* kLinkRefusal = "No se limpian enlaces ni uniones de carpetas: ";

using Progress = std::function<void(const std::filesystem::path&)>;

// The path made absolute and resolved, after refusing a symbolic link at it
// or at any folder above it. A path that does not exist is accepted.
std::filesystem::path safe(const std::filesystem::path& path);

// The regular files at or below the path, depth first, each folder's
// entries in name order (the same for an unchanged folder in two runs);
// each is told to `progress` when found. Empty when nothing is there.
std::vector<std::filesystem::path> tree_files(const std::filesystem::path& path,
                                              const Progress& progress = {});

// True while a stop request of the installation stands in `data` and no
// host holds its lock; creates no lock file.
bool services_stopped(const std::filesystem::path& data);

}  // namespace zivora::install
