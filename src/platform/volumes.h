#pragma once
// The drives of this computer as the media folder choice and expiry need
// them: which local drives may hold recordings, their size and free space,
// the desktop's folder-choice dialog, and file removal that never leaves the
// folder it was given.
//
// A drive is the mount point of a file system on a local block device
// (fixed or removable); network shares, RAM disks, optical media and the
// kernel's own file systems are no drives. Symbolic links and mount points
// below a folder are what the rest of the system calls links: they are never
// followed by the operations here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::platform {

enum class DriveType { Fixed, Removable };

struct Drive {
  std::filesystem::path root;  // the mount point
  DriveType type = DriveType::Fixed;
};

// A file system as the mount table lists it.
struct Mount {
  std::string source;  // the device, or a name when there is none
  std::filesystem::path point;
  std::string type;
};

// Where the drives are read from; tests give a table of their own, so that
// they do not depend on what holds their temporary folder.
using MountTable = std::function<std::vector<Mount>()>;

struct VolumeSpace {
  std::uintmax_t total = 0;
  std::uintmax_t free = 0;  // free for this account
};

// Whether `path` lies in `folder`, by whole components of the paths as
// written ("/data-old" does not lie in "/data"); a folder lies in itself.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

// This process's mount table, in mount order. Throws OsError.
std::vector<Mount> system_mounts();

// The local drives of `mounts`, one per mount point, in path order.
std::vector<Drive> local_drives(const std::vector<Mount>& mounts = system_mounts());

// The file system that holds `path`, judged on the absolute path as written:
// the mount of `mounts` whose point is its longest leading part (of equal
// ones the last mounted); nothing when none is.
std::optional<Mount> mount_holding(const std::filesystem::path& path,
                                   const std::vector<Mount>& mounts = system_mounts());

// The local drive that holds `path` (mount_holding); nothing when that file
// system is not a local drive.
std::optional<Drive> local_drive_of(const std::filesystem::path& path,
                                    const std::vector<Mount>& mounts = system_mounts());

// What a file system that is no local drive is, for saying why it cannot
// hold recordings.
enum class NoDriveKind {
  memory,   // a RAM disk: emptied when the computer stops
  network,  // a share: gone whenever the network is
  optical,  // a disc: written once, if at all
  other,    // the kernel's own, or one without a device
};
NoDriveKind no_drive_kind(const Mount& mount);

// Size and free space of the volume that holds `path`. Throws OsError.
VolumeSpace volume_space(const std::filesystem::path& path);

// Every free byte of the volume that holds `path`, those kept back for the
// administrator included. Throws OsError.
std::uintmax_t volume_free_bytes(const std::filesystem::path& path);

// A symbolic link, or a folder on another file system than its parent (a
// mount point). A path that does not exist, or cannot (a name too long), is
// neither. Throws OsError when the entry cannot be examined.
bool is_link_or_mount_point(const std::filesystem::path& path);

// Whether this account may create entries in the folder `folder`, asked
// without writing: no on a read-only file system, even for root.
bool takes_writes(const std::filesystem::path& folder);

// Creates a nameless file in `folder`, writes `bytes`, forces them to disk
// and closes it, which removes it. Throws OsError (a full disk too).
void probe_write(const std::filesystem::path& folder, std::string_view bytes);

// Removes the file `base`/`components...`, walking down from `base` without
// following any link and without crossing onto another file system. Returns
// the size of the removed file when it was a regular file, 0 when it was
// another kind of entry; nothing when it does not exist. Throws OsError
// (a link or mount point on the way, a folder in the file's place, denied).
std::optional<std::uintmax_t> remove_file_beneath(const std::filesystem::path& base,
                                                  const std::vector<std::string>& components);

// Removes the entries directly inside `folder` that `chosen` picks by name
// and modification time (Unix seconds), leaving out symbolic links and
// folders. The folder is opened without following a link and its entries
// are removed relative to it, so nothing outside it is ever touched. An entry
// that vanished or cannot be removed is skipped. Returns how many were
// removed; throws OsError when the folder is a link or cannot be listed.
std::size_t remove_entries_in(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view name, double modified)>& chosen);

// Removes the folder `name` directly inside `folder` together with the
// regular files and folders below it (at most 8 levels), all on the same
// volume; a folder that is a link or a mount point, or that holds anything
// else, stays (what was removed before it was met stays removed). Every
// step works relative to the opened folders, so nothing outside them is
// touched. Returns whether it was removed; throws OsError when `folder` is a
// link or cannot be opened.
bool remove_folder_tree_in(const std::filesystem::path& folder, std::string_view name);

// Removes `folder` when it is an empty folder, neither a link nor a mount
// point. Throws OsError when it cannot (not empty, in use, denied).
void remove_empty_folder(const std::filesystem::path& folder);

// The desktop's folder-choice dialog.
struct FolderDialog {
  enum class Outcome { NoDesktop, Chosen, Cancelled, Failed };
  Outcome outcome = Outcome::NoDesktop;
  std::string folder;  // the dialog's output as it printed it (Chosen)
};

// Shows the dialog with `title` when a graphical desktop is available, and
// waits for it up to `limit`. Throws OsError when the dialog program cannot
// start or is still open at the limit (it is then ended).
FolderDialog choose_folder(std::string_view title, std::chrono::seconds limit);

}  // namespace zivora::platform
