/*
 * Builds, checks and unpacks the update package, a ZIP whose archive comment carries the program
 * version. pack_program writes the stamp that installer_version later reads from the file's last
 * bytes without opening the archive. check_package and extract_package go through the same entry
 * checks, so both refuse the same entry lists, and extraction writes nothing until the whole list
 * has passed. Content that fails these checks becomes UpdateError, while a failed write keeps the
 * system's error.
 */
#include "shared/updates/installer_package.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "common/file_bytes.h"
#include "common/zip_archive.h"
#include "platform/errors.h"
#include "platform/path_error.h"
#include "shared/updates/update_files.h"
#include "shared/updates/update_profile.h"

namespace zivora::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStampMark = "ZIVORA-VERSION ";
// Bytes read from the end of the file. The mark takes 15 and the newline 1, which leaves 48 for
// the version text.
constexpr std::size_t kStampWindow = 64;

// Accepts only relative names that stay below the destination when joined to it. "lib/x.so" splits
// into "lib" and "x.so" and passes; "a/../b", "a//b", "/a" and "a/" are refused, as is a backslash
// or colon anywhere.
bool plain_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find_first_of("\\:") != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // System calls end a path at the first NUL, so such a name would create a different file from
  // the one checked.
  return name.find('\0') == std::string::npos;
}

// The checked entries of a package's bytes.
std::vector<zip::ArchiveReader::Entry> checked_entries(const zip::ArchiveReader& archive) {
  std::vector<zip::ArchiveReader::Entry> entries;
  std::set<std::string> names;
  std::uint64_t total = 0;
  bool program = false;
  try {
    for (std::int64_t index = 0; index < archive.entries(); ++index) {
      zip::ArchiveReader::Entry entry = archive.entry(index);
      // Only regular files are accepted, so a link entry cannot redirect a later one, and a
      // repeated name cannot overwrite an earlier file during extraction.
      if (!plain_name(entry.name) || !S_ISREG(entry.unix_mode) || entry.size > kMaxPackageBytes ||
          !names.insert(entry.name).second) {
        throw UpdateError(kNotInstaller);
      }
      // Bounds the sum of the unpacked sizes as well, since many entries can each be within the
      // limit and still exceed it together.
      total += entry.size;
      if (total > kMaxPackageBytes) throw UpdateError(kNotInstaller);
      // The name must match in full, so a copy of the program inside a subfolder does not count.
      if (entry.name == kTableProduct) program = true;
      entries.push_back(std::move(entry));
    }
  } catch (const UpdateError&) {
    throw;
  } catch (const std::exception&) {
    throw UpdateError(kNotInstaller);
  }
  if (!program) throw UpdateError(kNotInstaller);
  return entries;
}

zip::ArchiveReader open_package(const fs::path& installer) {
  try {
    return zip::ArchiveReader::open_file(installer);
  } catch (const std::exception&) {
    throw UpdateError(kNotInstaller);
  }
}

}  // namespace

std::string version_stamp(const std::string& version) {
  return std::string(kStampMark) + version + "\n";
}

VersionTuple installer_version(const fs::path& path) {
  std::string tail;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UpdateError("No se pudo leer la versión del instalador");
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0) throw UpdateError("No se pudo leer la versión del instalador");
    // A file shorter than the window is read whole from 0; an empty one gives an empty tail and is
    // refused below.
    const std::streamoff start = size > std::streamoff(kStampWindow) ? size - kStampWindow : 0;
    file.seekg(start);
    tail.resize(static_cast<std::size_t>(size - start));
    if (!file.read(tail.data(), static_cast<std::streamsize>(tail.size())))
      throw UpdateError("No se pudo leer la versión del instalador");
  }
  if (tail.empty() || tail.back() != '\n') throw UpdateError(kNotInstaller);
  tail.pop_back();
  // Searches from the end, so mark-like bytes earlier in the window are ignored. A tail ending in
  // "ZIVORA-VERSION 1.4.0" and a newline gives "1.4.0".
  const std::size_t mark = tail.rfind(kStampMark);
  if (mark == std::string::npos) throw UpdateError(kNotInstaller);
  const std::string version = tail.substr(mark + kStampMark.size());
  if (version.find('\n') != std::string::npos) throw UpdateError(kNotInstaller);
  if (version.empty()) throw UpdateError("El instalador no tiene versión");
  VersionTuple parts{};
  try {
    parts = version_tuple(version);
  } catch (const UpdateError&) {
    throw UpdateError("Información de versión inválida");
  }
  for (const long part : parts) {
    // Each part must fit in 16 bits: 65535 passes and 65536 is refused.
    if (part > 65535) throw UpdateError("Información de versión inválida");
  }
  return parts;
}

std::string pack_program(const fs::path& folder, const std::string& version) {
  zip::ArchiveWriter writer;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    // Looks at the entry itself and not at a link's target, so a link to a folder or file is
    // refused instead of packed. Folders get no entry of their own, which leaves empty ones out of
    // the package.
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status))
      throw InvalidValue("El programa contiene una entrada que no es un archivo: " +
                         it->path().string());
    files.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the entry order depend on the paths
  // alone.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) throw OsError("No se pudo leer " + file.string());
    writer.add(file.lexically_relative(folder).generic_string(),
               read_file_bytes(file, kMaxPackageBytes), info.st_mode & 07777);
  }
  // The comment is the last field of a ZIP file, which puts the stamp in the tail that
  // installer_version reads.
  writer.set_comment(version_stamp(version));
  return writer.finish();
}

void check_package(const fs::path& installer) { checked_entries(open_package(installer)); }

void extract_package(const fs::path& installer, const fs::path& destination) {
  const zip::ArchiveReader archive = open_package(installer);
  const auto entries = checked_entries(archive);
  fs::create_directories(destination.parent_path());
  // An existing folder is refused, so files left from another extraction cannot mix with this
  // package's.
  if (!fs::create_directory(destination))
    throw UpdateError("La carpeta del paquete ya existe: " + destination.string());
  for (const auto& entry : entries) {
    const fs::path target = destination / fs::path(entry.name);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    // The system's error as the write that failed left it (a full disk).
    int failure = 0;
    const auto note_failure = [&] {
      // Keeps only the first error, because later writes to a failed stream do nothing and errno
      // may have changed by then.
      if (!out && failure == 0) failure = errno != 0 ? errno : EIO;
    };
    try {
      archive.read_blocks(entry.name, [&](std::string_view block) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        note_failure();
      });
    } catch (const InvalidValue&) {
      throw UpdateError(kNotInstaller);
    } catch (const OsError&) {
      throw UpdateError(kNotInstaller);
    }
    // Closing flushes the last buffered bytes, so a full disk may show up only here; hence the
    // second check.
    out.close();
    note_failure();
    if (failure != 0) platform::throw_path_error("No se pudo escribir", target, failure);
    // The mask drops the file-type bits. Files created by ofstream are not executable, so the
    // program could not be started without this step.
    fs::permissions(target, static_cast<fs::perms>(entry.unix_mode & 07777));
  }
}

}  // namespace zivora::updates
