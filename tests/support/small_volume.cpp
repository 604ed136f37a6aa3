#include "support/small_volume.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zivora::testing {

namespace fs = std::filesystem;

namespace {

// The test process in a mount namespace of its own from its start, before
// any thread begins: a thread keeps the namespace it began in, and the
// children it forks (the process library forks on a thread of its own)
// with it. So no mount of a test shows on the machine or outlives the
// test's processes. Refused without root.
const bool kPrivateMounts = [] {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

}  // namespace

std::optional<SmallVolume> SmallVolume::mount(const fs::path& folder, std::uintmax_t bytes,
                                              std::string& why) {
  if (::geteuid() != 0) {
    why = "mounting a small volume needs root";
    return std::nullopt;
  }
  if (!kPrivateMounts) {
    why = "no mount namespace of the test's own";
    return std::nullopt;
  }
  fs::create_directories(folder);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("zivora-small", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = "cannot mount a tmpfs on " + folder.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return SmallVolume(folder);
}

bool SmallVolume::make_read_only(std::string& why) const {
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
  why = "cannot mount " + folder_.string() + " again read-only: " + std::strerror(errno);
  return false;
}

SmallVolume::SmallVolume(SmallVolume&& other) noexcept : folder_(std::move(other.folder_)) {
  other.folder_.clear();
}

SmallVolume& SmallVolume::operator=(SmallVolume&& other) noexcept {
  if (this != &other) {
    this->~SmallVolume();
    folder_ = std::move(other.folder_);
    other.folder_.clear();
  }
  return *this;
}

std::uintmax_t ram_disk_pages(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += (entry.file_size() + 4095) / 4096 * 4096;
  return total;
}

SmallVolume::~SmallVolume() {
  // Detached: a process of the test that still runs from it keeps it alive
  // until it ends, and the folder is free for the test's clean-up at once.
  if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace zivora::testing
