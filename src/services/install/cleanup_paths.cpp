/*
 * Resolves and lists paths for the cleanup and tells whether the installation's services have
 * stopped. `tree_files` passes its starting path through `safe`, and `walk` then examines each
 * entry before going into it, so a link ends the whole listing with an exception instead of being
 * skipped.
 */
#include "services/install/cleanup_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "platform/errors.h"

namespace zivora::install {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_link(const fs::path& path) {
  throw InvalidValue(kLinkRefusal + path.string());
}

struct stat status_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), path.string());
  return info;
}

void walk(const fs::path& folder, dev_t device, std::vector<fs::path>& files,
          const Progress& progress) {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const struct stat info = status_of(entry);
    // A mount point inside the walked folder leads elsewhere, like a link.
    if (S_ISLNK(info.st_mode) || (S_ISDIR(info.st_mode) && info.st_dev != device))
      refuse_link(entry);
    if (S_ISDIR(info.st_mode)) {
      walk(entry, device, files, progress);
    } else if (S_ISREG(info.st_mode)) {
      files.push_back(entry);
      if (progress) progress(entry);
    }
  }
}

}  // namespace

fs::path safe(const fs::path& path) {
  const fs::path absolute = fs::absolute(path);
  // Climbs until a path is its own parent, which is the root. This has to come before
  // `weakly_canonical`, which would resolve the links and leave none to find.
  for (fs::path at = absolute;; at = at.parent_path()) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(at, error))) refuse_link(at);
    if (at == at.parent_path()) break;
  }
  return fs::weakly_canonical(absolute);
}

std::vector<fs::path> tree_files(const fs::path& given, const Progress& progress) {
  const fs::path path = safe(given);
  std::vector<fs::path> files;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOTDIR means that a name higher up is a file, so nothing can lie at this path either.
    if (errno == ENOENT || errno == ENOTDIR) return files;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (S_ISREG(info.st_mode)) {
    files.push_back(path);
    if (progress) progress(path);
  } else if (S_ISDIR(info.st_mode)) {
    // The starting folder sets the device, so it may itself be a mount point; only mounts below it
    // are refused.
    walk(path, info.st_dev, files, progress);
  }
  return files;
}

bool services_stopped(const fs::path& data) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(data / "desktop-stop.json", error))) return false;
  const fs::path lock = safe(data / "desktop-host.lock");
  if (!fs::exists(fs::symlink_status(lock, error))) return true;
  try {
    // Waits up to 50 ms for the lock and lets it go at the end of this block, so the answer holds
    // for that moment only.
    const auto held = identity::file_lock(lock, std::chrono::milliseconds(50));
  } catch (const identity::IdentityError&) {
    return false;
  }
  return true;
}

}  // namespace zivora::install
