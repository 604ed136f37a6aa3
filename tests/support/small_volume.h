#pragma once
// A volume of its own for one test: a RAM disk (tmpfs) of a chosen size
// mounted on a folder, in a mount namespace that the test process enters
// as it starts (its children share it), unmounted when the object goes.
// Mounting needs root (CI runs the tests as root); where the system
// refuses, mount() says why and the test skips.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zivora::testing {

class SmallVolume {
 public:
  // Mounts `bytes` of tmpfs on `folder` (created when missing); nullopt with
  // the reason in `why` when it cannot.
  static std::optional<SmallVolume> mount(const std::filesystem::path& folder, std::uintmax_t bytes,
                                          std::string& why);

  SmallVolume(SmallVolume&& other) noexcept;
  SmallVolume& operator=(SmallVolume&& other) noexcept;
  SmallVolume(const SmallVolume&) = delete;
  ~SmallVolume();

  const std::filesystem::path& folder() const { return folder_; }
  // Mounts it again read-only, as a disk that has turned so; false with the
  // reason in `why` when it cannot.
  bool make_read_only(std::string& why) const;

 private:
  explicit SmallVolume(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// What a RAM disk holds of a folder's files: each rounded up to its pages.
std::uintmax_t ram_disk_pages(const std::filesystem::path& folder);

}  // namespace zivora::testing
