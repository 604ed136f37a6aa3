#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/errors.h"
#include "platform/path_error.h"

namespace zivora::platform {
namespace {

bool set_lock(int fd, short type) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 1;
  // F_OFD_SETLK, not F_SETLK: a per-process POSIX lock would let a second
  // acquisition in the same process succeed and would vanish when any other
  // descriptor of the file is closed.
  return fcntl(fd, F_OFD_SETLK, &region) == 0;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw_path_error("cannot create the folder of", path, error.value());
  }
  // Close-on-exec: a child that inherited the description would keep the
  // lock alive after this process ends, and the lock is our proof of that.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_path_error("cannot open", path, errno);
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw_path_error("cannot open", path, error);
  }
  if (info.st_size == 0) {
    ssize_t written;
    do {
      written = ::write(fd, "0", 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) {
      int error = written < 0 ? errno : EIO;
      ::close(fd);
      throw_path_error("cannot write", path, error);
    }
  }
  fd_ = fd;
}

FileLock::~FileLock() { close(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

bool FileLock::try_lock() {
  if (fd_ < 0) return false;
  if (held_) return true;
  held_ = set_lock(fd_, F_WRLCK);
  return held_;
}

void FileLock::unlock() {
  if (fd_ < 0 || !held_) return;
  // A failed unlock is ended by the close that always follows.
  set_lock(fd_, F_UNLCK);
  held_ = false;
}

void FileLock::close() {
  if (fd_ < 0) return;
  unlock();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zivora::platform
