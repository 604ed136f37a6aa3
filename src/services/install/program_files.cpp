/*
 * Hashes, copies and flushes single files; copy_with_times does not flush, which is the separate
 * job of sync_file.
 */
#include "services/install/program_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/file_bytes.h"
#include "common/sha256.h"
#include "platform/errors.h"

namespace zivora::install {

namespace fs = std::filesystem;

std::string file_digest(const fs::path& path) { return file_sha256_hex(path); }

void sync_file(const fs::path& path) {
  // Opening for reading is enough for fsync, and it is also the way to open a folder, which cannot
  // be opened for writing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError("No se pudo abrir " + path.string() + ": " + std::strerror(errno));
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Thrown only after the descriptor is closed, so a failure leaks none.
  if (!synced) throw OsError("No se pudo guardar " + path.string());
}

void copy_with_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions());
  struct stat source {};
  // The times are set last, because writing the content gives the target a new modification time.
  if (::stat(from.c_str(), &source) == 0) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
}

}  // namespace zivora::install
