/*
 * Gives a test a disk that can be mounted, pulled, frozen and thawed, by running the system's own
 * tools and keeping track of the state they leave. The process enters its private namespace first,
 * while it has one thread, and mounts afterwards. A freeze is paired with a waiting shell that
 * thaws the disk, and both thaw() and the end of this process release that shell.
 */
#include "support/loop_disk.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

namespace zivora::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool enter_private_mount_namespace(std::string& why) {
  if (::geteuid() != 0) {
    why = "a mount namespace of the test's own needs root";
    return false;
  }
  // A thread that exists already stays in the namespace it was in.
  std::error_code error;
  const auto threads =
      std::distance(fs::directory_iterator("/proc/self/task", error), fs::directory_iterator());
  if (error || threads != 1) {
    why = "the test process already runs other threads";
    return false;
  }
  // A new namespace starts with the propagation of the old one, so mounts could still spread to
  // the host until the whole tree is made private.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<LoopDisk> LoopDisk::mount(const fs::path& image, const fs::path& folder,
                                        std::uintmax_t bytes, std::string& why) {
  if (::geteuid() != 0) {
    why = "mounting a disk image needs root";
    return std::nullopt;
  }
  fs::create_directories(folder);
  { std::ofstream(image).close(); }
  // Extends the emptied file to its full size without writing data, so the image takes up little
  // space until it is used.
  fs::resize_file(image, bytes);
  const auto format = platform::run({"mkfs.ext4", "-q", "-F", image.string()}, 60s);
  if (format.exit_code != 0) {
    why = "cannot format a disk image: " + format.stderr_tail;
    return std::nullopt;
  }
  // Not yet marked as mounted, so if the mount fails the destructor leaves the folder alone.
  LoopDisk disk(image, folder);
  if (!disk.mount_again(why)) return std::nullopt;
  return disk;
}

// The source gives up both the mount and the guard, so that its destructor neither unmounts nor
// thaws the disk. The reset is needed because a moved-from optional still holds a value.
LoopDisk::LoopDisk(LoopDisk&& other) noexcept
    : image_(std::move(other.image_)),
      folder_(std::move(other.folder_)),
      mounted_(std::exchange(other.mounted_, false)),
      thaw_guard_(std::move(other.thaw_guard_)) {
  other.thaw_guard_.reset();
}

LoopDisk::~LoopDisk() {
  thaw();
  // Detached: a process of the test that still runs from it keeps it alive
  // until it ends; the loop device goes with the last user.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void LoopDisk::unmount() {
  const auto result = platform::run({"umount", folder_.string()}, 60s);
  if (result.exit_code != 0) throw std::runtime_error("umount: " + result.stderr_tail);
  mounted_ = false;
}

bool LoopDisk::mount_again(std::string& why) {
  const auto result =
      platform::run({"mount", "-o", "loop", image_.string(), folder_.string()}, 60s);
  mounted_ = result.exit_code == 0;
  if (!mounted_) why = "cannot mount a disk image: " + result.stderr_tail;
  return mounted_;
}

bool LoopDisk::freeze(std::string& why) {
  // It reads a line, or the end of its input when we are gone, and thaws.
  platform::SpawnOptions options;
  options.in = platform::Redirect::pipe();
  options.out = platform::Redirect::null();
  options.err = platform::Redirect::null();
  options.detached = true;
  // Started before the freeze, so there is no moment when the disk is frozen without a guard. When
  // the pipe closes, `read` fails but the shell goes on to the thaw. The folder is passed as $0,
  // which keeps its characters out of the script text.
  thaw_guard_ = platform::Process::spawn(
      {"sh", "-c", "read line; exec fsfreeze -u \"$0\"", folder_.string()}, options);
  const auto result = platform::run({"fsfreeze", "-f", folder_.string()}, 60s);
  if (result.exit_code == 0) return true;
  why = "cannot freeze " + folder_.string() + ": " + result.stderr_tail;
  thaw();
  return false;
}

void LoopDisk::thaw() {
  if (!thaw_guard_) return;
  thaw_guard_->write_stdin("\n");
  thaw_guard_->close_stdin();
  thaw_guard_->wait_for(60s);
  thaw_guard_.reset();
}

}  // namespace zivora::testing
