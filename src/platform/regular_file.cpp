#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errors.h"

namespace zivora::platform {
namespace {

[[noreturn]] void unreadable(const std::string& name, int error) {
  throw OsError("No se pudo leer " + name + ": " + std::strerror(error));
}

[[noreturn]] void too_large(const std::string& name, std::uint64_t limit) {
  throw OsError(name + " supera los " + std::to_string(limit) + " bytes");
}

}  // namespace

std::optional<RegularFile> RegularFile::open(const std::filesystem::path& path, Links links) {
  const std::string name = path.filename().string();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer that may never come; on a regular file it changes nothing.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    // O_NOFOLLOW names a link in the last name so.
    if (errno == ELOOP && links == Links::refuse) throw OsError(name + " no es un archivo");
    unreadable(name, errno);
  }
  RegularFile file(fd, name, 0);
  // The descriptor, not the name, is checked: a swap after the opening
  // changes nothing of what is read.
  struct stat status {};
  if (::fstat(fd, &status) != 0) unreadable(name, errno);
  if (!S_ISREG(status.st_mode)) throw OsError(name + " no es un archivo");
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::read_all(std::uint64_t limit) const {
  // A sparse file announces its size without costing it: refused before
  // anything is kept.
  if (size_ > limit) too_large(name_, limit);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size_));
  char buffer[64 * 1024];
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      unreadable(name_, errno);
    }
    if (got == 0) return bytes;
    offset += static_cast<std::uint64_t>(got);
    if (offset > limit) too_large(name_, limit);
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string RegularFile::path_for_children() const {
  // A child of the same account may open another process's descriptors
  // through /proc: it gets the file this descriptor holds, whatever the
  // name now points at.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                             Links links) {
  const std::optional<RegularFile> file = RegularFile::open(path, links);
  if (!file) return std::nullopt;
  return file->read_all(limit);
}

}  // namespace zivora::platform
