#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zivora::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

AppendFile::AppendFile(std::filesystem::path path) : path_(std::move(path)) {}

AppendFile::~AppendFile() {
  platform::LockGuard hold(lock_);
  close();
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code AppendFile::current() {
  // One look-up of the name per line: a rotated or removed file shows as
  // another file, or none, under it. The open file's own inode cannot be
  // taken by a new file while it is held open.
  struct stat named {};
  if (fd_ >= 0 &&
      (::stat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_))
    close();
  if (fd_ >= 0) return {};
  int fd;
  do {
    // The process's umask decides who may read it.
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  fd_ = fd;
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
  return {};
}

std::error_code AppendFile::append(std::string_view text) {
  platform::LockGuard hold(lock_);
  if (const std::error_code error = current()) return error;
  // Held across the write: a short write (a full disk) finishes the line
  // before another line begins.
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const std::error_code error =
          written < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      // Opened again for the next line, which may find the name elsewhere.
      close();
      return error;
    }
    text.remove_prefix(std::size_t(written));
  }
  return {};
}

}  // namespace zivora::platform
