/*
 * Copies, hashes and syncs program files through plain POSIX calls, turns journal names into
 * relative paths, and finds and deletes leftover temporaries. The functions share no state. Where
 * a system call fails, its errno is saved before descriptors are closed, because close may
 * overwrite it and the message must tell the first cause.
 */
#include "shared/program_install/program_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "common/file_bytes.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "platform/path_error.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

std::string file_digest(const fs::path& path) { return file_sha256_hex(path); }

void sync_file(const fs::path& path) {
  // Read-only is enough for fsync, and a folder cannot be opened any other way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) platform::throw_path_error("No se pudo abrir", path, errno);
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) platform::throw_path_error("No se pudo guardar", path, error);
}

void copy_with_times(const fs::path& from, const fs::path& to) {
  // Its own loop rather than fs::copy_file, whose short sendfile on a full
  // volume says EIO: what fails here is said by the system's own error.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) platform::throw_path_error("No se pudo leer", from, errno);
  struct stat source {};
  // Created as 0600, so a new file stays closed to other users until the source's mode bits are
  // set at the end.
  const int out = ::fstat(in, &source) == 0
                      ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                      : -1;
  if (out < 0) {
    const int error = errno;
    ::close(in);
    platform::throw_path_error("No se pudo crear", to, error);
  }
  const auto fail = [&](const char* what, const fs::path& path) {
    const int error = errno;
    ::close(in);
    ::close(out);
    platform::throw_path_error(what, path, error);
  };
  std::string block(1 << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("No se pudo leer", from);
    if (got == 0) break;
    // A write may take less than asked: if 40000 of 65536 bytes go out, the next round sends the
    // other 25536 from that offset.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, block.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("No se pudo escribir", to);
      done += put;
    }
  }
  // Last, because each write moves the modification time and may clear set-user-ID bits.
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::fchmod(out, source.st_mode & 07777) != 0 || ::futimens(out, times) != 0)
    fail("No se pudo completar", to);
  ::close(in);
  // Some file systems report a failed write only on close.
  if (::close(out) != 0) platform::throw_path_error("No se pudo escribir", to, errno);
}

fs::path relative_name(const std::string& name) {
  if (name.starts_with("/") || name.starts_with("\\") || name.find(':') != std::string::npos) {
    throw InvalidValue("Ruta de respaldo no válida.");
  }
  // "lib\a/./b" becomes lib/a/b; empty and "." parts vanish, so an empty name gives an empty path.
  fs::path result;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find_first_of("/\\", start);
    // At the last part `end` is npos; substr cuts the oversized count at the end of the name.
    const std::string part = name.substr(start, end - start);
    if (part == "..") throw InvalidValue("Ruta de respaldo no válida.");
    if (!part.empty() && part != ".") result /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

bool program_temporary(const fs::path& path) {
  // The whole name must match, with at least one character before the suffix and the hex digits in
  // lower case.
  static const std::regex kTemporary(R"(.+\.(native-partial|restore-[0-9a-f]{32}))");
  return std::regex_match(path.filename().string(), kTemporary);
}

void sweep_temporaries(std::vector<fs::path>& files) {
  std::erase_if(files, [](const fs::path& file) {
    if (!program_temporary(file)) return false;
    fs::remove(file);
    return true;
  });
}

}  // namespace zivora::program_install
