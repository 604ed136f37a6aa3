#pragma once
// A small volume of its own for a test of a disk that fills: a tmpfs of a
// few megabytes mounted on a fresh folder. Mounting needs root (CI runs as
// root); elsewhere the volume says why it has none, for the test to skip.
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace zivora::testing {

class SmallVolume {
 public:
  explicit SmallVolume(std::uintmax_t megabytes) {
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
        0) {
      mounted_ = true;
    } else {
      refusal_ = std::string("no tmpfs could be mounted here: ") + std::strerror(errno);
    }
  }
  // Detached at once, busy or not, so that the folder can go.
  ~SmallVolume() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::uintmax_t available() const { return std::filesystem::space(path()).available; }

 private:
  TempDir folder_;
  bool mounted_ = false;
  std::string refusal_;
};

}  // namespace zivora::testing
