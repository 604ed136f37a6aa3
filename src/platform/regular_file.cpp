#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/file_descriptor.h"

namespace zivora::platform {
namespace {

[[noreturn]] void unreadable(const std::filesystem::path& path, int error) {
  throw OsError("No se pudo leer " + path.filename().string() + ": " + std::strerror(error));
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  int fd;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer that may never come; on a regular file it changes nothing.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    unreadable(path, errno);
  }
  const FileDescriptor held(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) unreadable(path, errno);
  if (!S_ISREG(status.st_mode)) throw OsError(path.filename().string() + " no es un archivo");

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      unreadable(path, errno);
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace zivora::platform
