#pragma once
// A video drive that a test plugs in and pulls out. Mounting needs root;
// where the system refuses, make() says why and the test skips.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "support/loop_disk.h"
#include "support/small_volume.h"

namespace zivora::testing {

// A video drive as a venue meets one: a file system of its own, plugged in
// by mounting it on its mount point and pulled by a lazy unmount, which
// leaves the mount point behind as an empty folder of the disk below while
// whoever still writes into the drive goes on unseen. The drive itself is a
// disk kept mounted out of the way, so that it is the same drive, with what
// was written into it, when it comes back: a RAM disk, or an ext4 image on
// a loop device whose writes can be frozen as a drive that hangs freezes
// them (which needs a mount namespace of the test's own).
class VideoDrive {
 public:
  static std::optional<VideoDrive> make(const std::filesystem::path& place, std::string& why) {
    std::optional<SmallVolume> disk = SmallVolume::mount(place / "disco", 256u << 20, why);
    if (!disk) return std::nullopt;
    std::filesystem::create_directories(place / "unidad");
    VideoDrive drive(disk->folder(), place / "unidad");
    drive.ram_.emplace(std::move(*disk));
    return drive;
  }
  static std::optional<VideoDrive> make_ext4(const std::filesystem::path& place, std::string& why) {
    std::filesystem::create_directories(place);
    std::optional<LoopDisk> disk =
        LoopDisk::mount(place / "disco.img", place / "disco", 256u << 20, why);
    if (!disk) return std::nullopt;
    std::filesystem::create_directories(place / "unidad");
    VideoDrive drive(disk->folder(), place / "unidad");
    drive.ext4_.emplace(std::move(*disk));
    return drive;
  }
  VideoDrive(VideoDrive&& other) noexcept
      : ram_(std::move(other.ram_)),
        ext4_(std::move(other.ext4_)),
        disk_(std::move(other.disk_)),
        point_(std::move(other.point_)),
        plugged_(std::exchange(other.plugged_, false)) {
    other.ram_.reset();
    other.ext4_.reset();
  }
  ~VideoDrive() {
    if (plugged_) pull();
  }

  const std::filesystem::path& point() const { return point_; }
  void plug() {
    ASSERT_EQ(::mount(disk_.c_str(), point_.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    plugged_ = true;
  }
  void pull() {
    ASSERT_EQ(::umount2(point_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    plugged_ = false;
  }
  // Only an ext4 drive freezes.
  bool freeze(std::string& why) {
    if (ext4_) return ext4_->freeze(why);
    why = "a RAM disk does not freeze";
    return false;
  }
  void thaw() {
    if (ext4_) ext4_->thaw();
  }

 private:
  VideoDrive(std::filesystem::path disk, std::filesystem::path point)
      : disk_(std::move(disk)), point_(std::move(point)) {}
  // The disk, one or the other.
  std::optional<SmallVolume> ram_;
  std::optional<LoopDisk> ext4_;
  std::filesystem::path disk_;
  std::filesystem::path point_;
  bool plugged_ = false;
};

// What a folder holds, by name, for a message.
inline std::string listing(const std::filesystem::path& folder) {
  std::string names;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
    names += entry.path().lexically_relative(folder).string() + " ";
  return names;
}

}  // namespace zivora::testing
