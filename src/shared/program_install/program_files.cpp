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

namespace zivora::program_install {

namespace fs = std::filesystem;

std::string file_digest(const fs::path& path) { return file_sha256_hex(path); }

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError("No se pudo abrir " + path.string() + ": " + std::strerror(errno));
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) throw OsError("No se pudo guardar " + path.string());
}

void copy_with_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions());
  struct stat source {};
  if (::stat(from.c_str(), &source) == 0) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
}

fs::path relative_name(const std::string& name) {
  if (name.starts_with("/") || name.starts_with("\\") || name.find(':') != std::string::npos) {
    throw InvalidValue("Ruta de respaldo no válida.");
  }
  fs::path result;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find_first_of("/\\", start);
    const std::string part = name.substr(start, end - start);
    if (part == "..") throw InvalidValue("Ruta de respaldo no válida.");
    if (!part.empty() && part != ".") result /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

bool program_temporary(const fs::path& path) {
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
