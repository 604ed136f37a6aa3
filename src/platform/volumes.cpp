/*
 * Sorts mounted file systems into local drives and others, measures them, test-writes to folders
 * and removes files and folders below them. The drive questions work on a list of mounts that the
 * caller passes in or system_mounts reads, and is_disk and drive_type judge each entry. The file
 * and tree removals open the folder first and name entries relative to that descriptor, so
 * renaming the path meanwhile does not redirect them. Device numbers from stat calls show where
 * another file system begins.
 */
#include "platform/volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/path_error.h"
#include "platform/process.h"

namespace zivora::platform {
namespace fs = std::filesystem;

namespace {

// File systems that live on a local disk or stick. Optical media (iso9660,
// udf), RAM disks (tmpfs, ramfs), network shares and the kernel's own file
// systems are left out, as are file systems whose source is no device.
constexpr std::array kDiskFileSystems = {
    std::string_view("ext2"),    std::string_view("ext3"),     std::string_view("ext4"),
    std::string_view("xfs"),     std::string_view("btrfs"),    std::string_view("f2fs"),
    std::string_view("jfs"),     std::string_view("vfat"),     std::string_view("exfat"),
    std::string_view("ntfs"),    std::string_view("ntfs3"),    std::string_view("fuseblk"),
    std::string_view("hfsplus"), std::string_view("reiserfs"),
};

// The mount table writes blanks, tabs, line feeds and backslashes as octal
// escapes.
std::string unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three octal digits must follow, or the backslash is kept as it stands. In "My\040Disk" the
    // digits give 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      // Steps over the digits; the loop's own increment steps over the backslash.
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

bool is_disk(const Mount& mount) {
  return mount.source.starts_with("/dev/") &&
         std::find(kDiskFileSystems.begin(), kDiskFileSystems.end(), mount.type) !=
             kDiskFileSystems.end();
}

// The kernel's removable flag of the device, read from the whole disk when
// the source is a partition.
DriveType drive_type(const std::string& source) {
  std::error_code error;
  // The source may be a link, such as one under /dev/disk/by-uuid; only the resolved name is
  // listed in /sys/class/block.
  const fs::path device = fs::canonical(source, error);
  if (error) return DriveType::Fixed;
  // This entry is itself a link into the device tree, where a partition's folder lies inside that
  // of its disk. Resolving it first makes parent_path lead from ".../sdb/sdb1" to ".../sdb".
  fs::path node = fs::canonical(fs::path("/sys/class/block") / device.filename(), error);
  if (error) return DriveType::Fixed;
  if (fs::exists(node / "partition", error)) node = node.parent_path();
  std::ifstream flag(node / "removable");
  // Stays '0' when the flag cannot be read, so an unknown device counts as fixed, as it does for
  // the failures above.
  char value = '0';
  flag >> value;
  return value == '1' ? DriveType::Removable : DriveType::Fixed;
}

// Valid UTF-8 stays; every byte that does not decode becomes U+FFFD.
std::string replace_undecodable(const std::string& bytes) {
  std::string text;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The leading bits of the first byte give the length: 110 means 2 bytes, 1110 means 3 and
    // 11110 means 4. A continuation byte (10) cannot start a character and gives 0.
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    }
    if (valid && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF do not decode.
      std::uint32_t code = lead & (0x7f >> length);
      // Each further byte adds six bits: for E2 82 AC the lead leaves 2, then 2 * 64 + 2 = 130,
      // then 130 * 64 + 44 = 8364, which is U+20AC.
      for (std::size_t k = 1; k < length; ++k) code = code << 6 | (bytes[i + k] & 0x3f);
      // Indexed by length, the smallest code that needs that many bytes: C0 80 decodes to 0, below
      // 0x80, and is refused.
      constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= kMinimum[length] && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
    }
    if (valid) {
      text.append(bytes, i, length);
      i += length;
    } else {
      text += "\xEF\xBF\xBD";
      // Only one byte is given up, so what follows gets its own chance: C3 41 becomes U+FFFD and
      // "A".
      ++i;
    }
  }
  return text;
}

}  // namespace

bool lies_in(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (const fs::path& part : folder) {
    // A trailing slash yields an empty last part; skipping it makes "/data/" equal to "/data".
    if (part.empty()) continue;
    if (inner == path.end() || *inner != part) return false;
    ++inner;
  }
  return true;
}

std::vector<Mount> system_mounts() {
  std::ifstream in("/proc/self/mounts");
  if (!in) throw OsError("No se puede leer la tabla de montajes");
  std::vector<Mount> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, point, type;
    if (!(fields >> source >> point >> type)) continue;
    // Unescaping must come after the split, since an escaped blank would otherwise cut a field in
    // two.
    found.push_back({unescape(source), fs::path(unescape(point)), type});
  }
  return found;
}

std::vector<Drive> local_drives(const std::vector<Mount>& mounts) {
  // The map keeps one drive per mount point and puts them in path order.
  std::map<fs::path, Drive> by_point;
  for (const Mount& mount : mounts) {
    // A later mount on the same point hides the earlier one.
    if (!is_disk(mount)) {
      // With ext4 and then tmpfs mounted on /mnt, the disk can no longer be reached there, so its
      // entry goes.
      by_point.erase(mount.point);
      continue;
    }
    by_point[mount.point] = Drive{mount.point, drive_type(mount.source)};
  }
  std::vector<Drive> drives;
  for (auto& entry : by_point) drives.push_back(entry.second);
  return drives;
}

std::optional<Mount> mount_holding(const fs::path& path, const std::vector<Mount>& mounts) {
  // Removes "." and ".." by text alone, without following links, so that lies_in can compare
  // component by component.
  const fs::path absolute = fs::absolute(path).lexically_normal();
  std::optional<Mount> holder;
  std::size_t depth = 0;
  for (const Mount& mount : mounts) {
    if (!lies_in(absolute, mount.point)) continue;
    // The root counts as one part and "/media/usb" as three, so for "/media/usb/a" the stick wins
    // over the root file system.
    const auto parts =
        static_cast<std::size_t>(std::distance(mount.point.begin(), mount.point.end()));
    // The deepest mount holds the path; of equal ones the last mounted.
    if (!holder || parts >= depth) {
      holder = mount;
      depth = parts;
    }
  }
  return holder;
}

std::optional<Drive> local_drive_of(const fs::path& path, const std::vector<Mount>& mounts) {
  const std::optional<Mount> holder = mount_holding(path, mounts);
  // Only the holder itself is judged: a path in a RAM disk mounted below an ext4 root gives
  // nothing, not the root drive.
  if (!holder || !is_disk(*holder)) return std::nullopt;
  return Drive{holder->point, drive_type(holder->source)};
}

// The type decides first, and the form of the source catches shares with other types.
NoDriveKind no_drive_kind(const Mount& mount) {
  const auto among = [&](std::initializer_list<std::string_view> types) {
    return std::find(types.begin(), types.end(), mount.type) != types.end();
  };
  if (among({"tmpfs", "ramfs"})) return NoDriveKind::memory;
  if (among({"iso9660", "udf"})) return NoDriveKind::optical;
  // A share names its server in its source ("//host/share", "host:/path")
  // whatever protocol mounts it.
  if (among({"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "fuse.sshfs",
             "fuse.davfs", "davfs"}) ||
      mount.source.starts_with("//") ||
      (!mount.source.starts_with("/") && mount.source.find(":/") != std::string::npos))
    return NoDriveKind::network;
  // A local disk would end up here too, since is_disk is not asked; the answer has meaning only
  // for a mount that is no drive.
  return NoDriveKind::other;
}

VolumeSpace volume_space(const fs::path& path) {
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0)
    throw_path_error("No se puede medir el volumen de", path, errno);
  // The counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 are 4096000 bytes. They
  // are widened before multiplying so that the product is not cut to a narrower type.
  return {static_cast<std::uintmax_t>(figures.f_blocks) * figures.f_frsize,
          static_cast<std::uintmax_t>(figures.f_bavail) * figures.f_frsize};
}

std::uintmax_t volume_free_bytes(const fs::path& path) {
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0)
    throw_path_error("No se puede medir el volumen de", path, errno);
  // f_bfree includes the reserved blocks that f_bavail leaves out, so this can exceed the `free`
  // of volume_space.
  return static_cast<std::uintmax_t>(figures.f_bfree) * figures.f_frsize;
}

bool is_link_or_mount_point(const fs::path& path) {
  struct stat entry {};
  // lstat describes a link itself; stat would describe its target and hide the link.
  if (::lstat(path.c_str(), &entry) != 0) {
    // These codes mean there is no such entry. Others, such as a denied search, leave the question
    // open, so they throw instead of answering no.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
    throw_path_error("No se puede examinar", path, errno);
  }
  if (S_ISLNK(entry.st_mode)) return true;
  if (!S_ISDIR(entry.st_mode)) return false;
  // Made absolute so that a bare relative name has a parent to compare with. The parent of "/" is
  // "/" itself, which is therefore no mount point here.
  const fs::path parent = fs::absolute(path).lexically_normal().parent_path();
  struct stat above {};
  if (::lstat(parent.c_str(), &above) != 0) throw_path_error("No se puede examinar", parent, errno);
  return above.st_dev != entry.st_dev;
}

// Creating an entry takes both write and search permission on the folder.
bool takes_writes(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

void probe_write(const fs::path& folder, std::string_view bytes) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // These codes say that nameless files are not supported; anything else, such as a full disk or
  // denied access, is a real failure and gets no second try.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // File systems without nameless files: a named one removed at once.
    std::string name = (folder / ".zivora-probe-XXXXXX").string();
    // mkostemp writes the chosen letters over the X's, so it needs a writable buffer, and the
    // unlink uses the changed name.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw_path_error("No se puede crear un archivo en", folder, errno);
  // Closes the descriptor if a step below throws.
  FileDescriptor file(fd);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (result < 0) {
      // A signal interrupted the call before anything was written, so the same piece is tried
      // again.
      if (errno == EINTR) continue;
      throw_path_error("No se puede escribir en", folder, errno);
    }
    // write may take fewer bytes than offered; the loop goes on from there.
    written += static_cast<std::size_t>(result);
  }
  // Some errors, a full disk among them, may show only when the data is forced out.
  if (::fsync(fd) != 0) throw_path_error("No se puede escribir en", folder, errno);
  // Ownership is given up before closing, so the descriptor is not closed a second time. The close
  // is done by hand because its result counts as part of the probe.
  file.fd = -1;
  if (::close(fd) != 0) throw_path_error("No se puede escribir en", folder, errno);
}

std::optional<std::uintmax_t> remove_file_beneath(const fs::path& base,
                                                  const std::vector<std::string>& components) {
  // The last component is read below without a further check, so there must be one.
  if (components.empty()) throw OsError("Ruta vacía");
  auto folder = std::make_unique<FileDescriptor>(
      ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder->fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_path_error("No se puede abrir", base, errno);
  }
  // The device of `base` is the reference for every step down.
  struct stat top {};
  if (::fstat(folder->fd, &top) != 0) throw_path_error("No se puede examinar", base, errno);
  fs::path walked = base;
  // Opens all components but the last: for "cam1", "day", "a.mp4" it enters "cam1" and "day".
  // `walked` serves only the error messages.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    walked /= components[i];
    const int next = ::openat(folder->fd, components[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) return std::nullopt;
      // ELOOP: a link; ENOTDIR: a file where a folder should be.
      throw_path_error("No se sigue", walked, errno);
    }
    // The outer folder is closed only here, after openat has used it to reach the next one.
    folder = std::make_unique<FileDescriptor>(next);
    struct stat inner {};
    if (::fstat(folder->fd, &inner) != 0) throw_path_error("No se puede examinar", walked, errno);
    // openat enters a mounted file system without complaint; only the changed device number shows
    // it.
    if (inner.st_dev != top.st_dev) throw OsError("Punto de montaje en " + walked.string());
  }
  const std::string& name = components.back();
  struct stat entry {};
  // Kind and size are read before the removal, as they cannot be asked for by name afterwards.
  if (::fstatat(folder->fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_path_error("No se puede examinar", walked / name, errno);
  }
  // A single file can be a mount point too.
  if (entry.st_dev != top.st_dev) throw OsError("Punto de montaje en " + (walked / name).string());
  // A link in the file's place is removed itself, never its target.
  if (::unlinkat(folder->fd, name.c_str(), 0) != 0) {
    // Someone else removed it after the look above; this counts as not existing, not as a failure.
    if (errno == ENOENT) return std::nullopt;
    throw_path_error("No se puede eliminar", walked / name, errno);
  }
  return S_ISREG(entry.st_mode) ? static_cast<std::uintmax_t>(entry.st_size) : 0;
}

std::size_t remove_entries_in(const fs::path& folder,
                              const std::function<bool(std::string_view, double)>& chosen) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_path_error("No se puede abrir", folder, errno);
  FileDescriptor held(fd);
  // The listing gets a descriptor of its own; `fd` stays for the removals.
  const int listing_fd = ::dup(fd);
  if (listing_fd < 0) throw_path_error("No se puede listar", folder, errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    // Kept because close may change errno. fdopendir takes over the descriptor only when it
    // succeeds, so here it is closed by hand.
    const int error = errno;
    ::close(listing_fd);
    throw_path_error("No se puede listar", folder, error);
  }
  // closedir also closes the listing's descriptor.
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  std::size_t removed = 0;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every turn because calls further down may have set it.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) throw_path_error("No se puede listar", folder, errno);
      break;
    }
    // Points into the entry, which the next readdir may overwrite, so `chosen` must not keep it.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode)) continue;
    // Whole seconds plus the fraction: 10 s and 500000000 ns give 10.5.
    const double modified = double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;
    if (!chosen(name, modified)) continue;
    // Should the entry have become a link meanwhile, the link itself goes.
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

namespace {

// Deeper than this, a folder is not taken apart.
constexpr int kDeepestTree = 8;

// Removes the folder `name` of the open folder `parent` with the regular
// files and folders below it, on the device `device` only. A folder holding
// anything else (a link, a device, another volume) stays, with what could
// not be told from it yet.
bool remove_tree_at(int parent, const std::string& name, dev_t device, int depth) {
  // The named folder has depth 0, so eight levels below it are still entered and the ninth makes
  // the whole removal fail.
  if (depth > kDeepestTree) return false;
  const int inner = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return false;
  FileDescriptor held_inner(inner);
  struct stat own {};
  // Checked on the opened folder, before anything in it is listed or removed.
  if (::fstat(inner, &own) != 0 || own.st_dev != device) return false;
  const int listing_fd = ::dup(inner);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return false;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  // Names are gathered first and nothing is removed until the listing is done, so a link met last
  // still leaves all of this folder's entries in place.
  std::vector<std::string> files;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view file = entry->d_name;
    if (file == "." || file == "..") continue;
    struct stat status {};
    if (::fstatat(inner, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISREG(status.st_mode)) {
      files.emplace_back(file);
    } else if (S_ISDIR(status.st_mode)) {
      folders.emplace_back(file);
    } else {
      return false;
    }
  }
  // Folders go before files: if one of them has to stay, this folder's own files have not been
  // touched.
  for (const std::string& folder : folders) {
    if (!remove_tree_at(inner, folder, device, depth + 1)) return false;
  }
  for (const std::string& file : files) {
    // A file that is already gone is as good as removed.
    if (::unlinkat(inner, file.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  // Removes only an empty folder, so an entry added since the listing makes this fail and the
  // folder stays.
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

bool remove_folder_tree_in(const fs::path& folder, std::string_view name) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_path_error("No se puede abrir", folder, errno);
  FileDescriptor held(fd);
  struct stat above {};
  if (::fstat(fd, &above) != 0) throw_path_error("No se puede examinar", folder, errno);
  // Passing the device of `folder` makes a mount point refuse already at the top level.
  return remove_tree_at(fd, std::string(name), above.st_dev, 0);
}

void remove_empty_folder(const fs::path& folder) {
  // A path that does not exist passes this check, and rmdir then reports it.
  if (is_link_or_mount_point(folder))
    throw OsError("Enlace o punto de montaje: " + folder.string());
  // rmdir neither follows a link nor removes anything but an empty folder.
  if (::rmdir(folder.c_str()) != 0) throw_path_error("No se puede quitar", folder, errno);
}

FolderDialog choose_folder(std::string_view title, std::chrono::seconds limit) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to nothing counts as unset; the default result means NoDesktop.
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return {};
  RunOptions options;
  options.max_stdout_bytes = 64 * 1024;
  // The title is part of a single argument, so blanks in it do not split it.
  const RunResult run =
      platform::run({"zenity", "--file-selection", "--directory", "--title=" + std::string(title)},
                    std::chrono::duration_cast<std::chrono::milliseconds>(limit), options);
  // Asked before the exit code, which tells nothing about the user's choice once the time ran out.
  if (run.timed_out) throw OsError("El selector de carpetas no se cerró a tiempo");
  // zenity ends with 1 when the user cancels.
  if (run.exit_code == 1) return {FolderDialog::Outcome::Cancelled, {}};
  if (run.exit_code != 0) return {FolderDialog::Outcome::Failed, {}};
  // The line feed that zenity prints after the path is still in this text.
  return {FolderDialog::Outcome::Chosen, replace_undecodable(run.stdout_text)};
}

}  // namespace zivora::platform
