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

// An open file and the identity that its name must still lead to.
struct AppendFile::Open {
  Open(int descriptor, const struct stat& opened)
      : fd(descriptor), device(opened.st_dev), inode(opened.st_ino) {}
  ~Open() { ::close(fd); }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;

  const int fd;
  const std::uint64_t device;
  const std::uint64_t inode;
};

AppendFile::AppendFile(std::filesystem::path path) : path_(std::move(path)) {}

AppendFile::~AppendFile() = default;

std::error_code AppendFile::current(std::shared_ptr<const Open>& file) {
  {
    platform::LockGuard hold(lock_);
    file = open_;
  }
  // One look-up of the name per line: a rotated or removed file shows as
  // another file, or none, under it. The open file's own inode cannot be
  // taken by a new file while it is held open.
  struct stat named {};
  if (file && ::stat(path_.c_str(), &named) == 0 && named.st_dev == file->device &&
      named.st_ino == file->inode)
    return {};
  platform::LockGuard hold(lock_);
  if (open_ && open_ != file) {  // another line has opened the name anew meanwhile
    file = open_;
    return {};
  }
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
  open_ = std::make_shared<const Open>(fd, opened);
  file = open_;
  return {};
}

void AppendFile::drop(const std::shared_ptr<const Open>& file) {
  platform::LockGuard hold(lock_);
  if (open_ == file) open_.reset();
}

std::error_code AppendFile::append(std::string_view text) {
  std::shared_ptr<const Open> file;
  if (const std::error_code error = current(file)) return error;
  // No lock of ours around the write: the system appends each write to a
  // regular file whole, so lines written at once never mix. A write comes
  // back short only on a full disk, where the rest of the line mostly fails
  // too.
  while (!text.empty()) {
    const ssize_t written = ::write(file->fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const std::error_code error =
          written < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      // Opened again for the next line, which may find the name elsewhere.
      drop(file);
      return error;
    }
    text.remove_prefix(std::size_t(written));
  }
  return {};
}

}  // namespace zivora::platform
