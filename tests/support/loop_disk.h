#pragma once
// A disk of its own for one test, as a USB drive is one: an ext4 image
// mounted through a loop device on a folder, so that the mount table lists
// it as a local disk and its writes can be frozen (fsfreeze), as a drive
// whose controller hangs leaves every write waiting. Mounting needs root and
// a private mount namespace (enter_private_mount_namespace); where the
// system refuses, mount() says why and the test skips.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace zivora::testing {

// Moves this process into a mount namespace of its own, whose mounts no
// other process sees and which ends with it. Only a process of one thread
// moves whole: false with the reason otherwise, and where the system
// allows none.
bool enter_private_mount_namespace(std::string& why);

class LoopDisk {
 public:
  // Formats an image of `bytes` at `image` and mounts it on `folder`
  // (created when missing); nullopt with the reason when it cannot.
  static std::optional<LoopDisk> mount(const std::filesystem::path& image,
                                       const std::filesystem::path& folder, std::uintmax_t bytes,
                                       std::string& why);
  LoopDisk(LoopDisk&& other) noexcept;
  LoopDisk& operator=(LoopDisk&&) = delete;
  LoopDisk(const LoopDisk&) = delete;
  // Thawed and unmounted.
  ~LoopDisk();

  const std::filesystem::path& folder() const { return folder_; }
  // Unmounts it, as a drive pulled once nothing writes to it, leaving its
  // folder behind; and mounts it there again.
  void unmount();
  bool mount_again(std::string& why);
  // Every write to it waits from now until thaw(). Should the test end
  // without a thaw, a guard process thaws it.
  bool freeze(std::string& why);
  void thaw();

 private:
  LoopDisk(std::filesystem::path image, std::filesystem::path folder)
      : image_(std::move(image)), folder_(std::move(folder)) {}
  std::filesystem::path image_;
  std::filesystem::path folder_;
  bool mounted_ = false;
  // Thaws the disk when this process ends frozen.
  std::optional<platform::Process> thaw_guard_;
};

}  // namespace zivora::testing
