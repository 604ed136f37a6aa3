#include "shared/program_install/put_back.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "common/file_bytes.h"
#include "common/random.h"
#include "platform/process.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/volume_room.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

namespace {

// Room kept free beside a copy: a volume with less than this beyond the
// file loses the file first.
constexpr std::uintmax_t kRoomBesideACopy = 1 << 20;
constexpr const char* kPurpose = "recuperar la versión anterior";

bool same_bytes(const fs::path& first, const fs::path& second) {
  std::ifstream a(first, std::ios::binary);
  std::ifstream b(second, std::ios::binary);
  std::string left(1 << 16, '\0');
  std::string right(1 << 16, '\0');
  while (a && b) {
    a.read(left.data(), static_cast<std::streamsize>(left.size()));
    b.read(right.data(), static_cast<std::streamsize>(right.size()));
    if (a.gcount() != b.gcount() || left.compare(0, static_cast<std::size_t>(a.gcount()), right, 0,
                                                 static_cast<std::size_t>(b.gcount())) != 0)
      return false;
  }
  return a.eof() && b.eof();
}

// The target holds the backup's bytes: the same size, then the digest when
// the backup's is known, else the bytes themselves.
bool holds_backup(const BackedUpFile& file) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file.target, error))) return false;
  if (fs::file_size(file.target) != fs::file_size(file.backup)) return false;
  return file.digest.empty() ? same_bytes(file.backup, file.target)
                             : file_digest(file.target) == file.digest;
}

// The backup's mode bits and times on a target that holds its bytes.
void align_metadata(const BackedUpFile& file) {
  struct stat saved {};
  struct stat placed {};
  if (::stat(file.backup.c_str(), &saved) != 0 || ::stat(file.target.c_str(), &placed) != 0)
    return copy_with_times(file.backup, file.target);
  if ((saved.st_mode & 07777) != (placed.st_mode & 07777))
    fs::permissions(file.target, static_cast<fs::perms>(saved.st_mode & 07777));
  if (saved.st_mtim.tv_sec != placed.st_mtim.tv_sec ||
      saved.st_mtim.tv_nsec != placed.st_mtim.tv_nsec) {
    const struct timespec times[2] = {saved.st_atim, saved.st_mtim};
    ::utimensat(AT_FDCWD, file.target.c_str(), times, 0);
  }
}

// What a run cut off left beside the target: its partial copies.
void sweep_beside(const fs::path& target) {
  std::error_code error;
  fs::path partial = target;
  partial += ".native-partial";
  remove_quietly(partial);
  const std::string prefix = target.filename().string() + ".restore-";
  for (const auto& entry : fs::directory_iterator(target.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && program_temporary(entry.path())) remove_quietly(entry.path());
  }
}

// The folders that creating `folder` adds, and the one that already was,
// whose entries change with them.
void create_folder(const fs::path& folder, std::set<fs::path>& touched) {
  fs::path existing = folder;
  std::error_code error;
  while (!fs::exists(existing, error) && existing != existing.parent_path()) {
    touched.insert(existing);
    existing = existing.parent_path();
  }
  touched.insert(existing);
  fs::create_directories(folder);
}

// Whether the backup lies on the target's volume, where a second name of
// it puts it back without taking room: the same bytes, mode bits and
// times, and every writer of these files (an installation, an atomic
// write) replaces one whole by a rename, never writing into it.
bool beside_backup(const BackedUpFile& file) {
  return volume_id(file.backup) == volume_id(file.target.parent_path());
}

// The target replaced by its backup through a second name of it or a
// copy beside it.
void replace_target(const BackedUpFile& file, bool linked) {
  fs::path temporary = file.target;
  temporary += ".restore-" + uuid4_hex();
  try {
    std::error_code refused;
    if (linked) fs::create_hard_link(file.backup, temporary, refused);
    if (!linked || refused) {
      copy_with_times(file.backup, temporary);
      sync_file(temporary);
    }
    fs::rename(temporary, file.target);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
}

// Each volume's free room as the steps of a put-back would leave it,
// counted before any of them is taken.
class RoomCount {
 public:
  // `entry` (a file, or a folder with what it holds) gone: its room comes
  // back but for a file that this process runs from or that has another
  // name.
  void frees(const fs::path& entry) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(entry, error))) return frees_file(entry);
    for (const auto& below : fs::recursive_directory_iterator(entry)) frees_file(below.path());
  }

  // Whether a copy of `bytes` beside `target` leaves `spare` free.
  bool fits(const fs::path& target, std::uintmax_t bytes, std::uintmax_t spare) {
    Volume& room = volume(target);
    return room.free >= blocks(room, bytes) + static_cast<std::intmax_t>(spare);
  }

  // A copy of `bytes` made beside `target`.
  void takes(const fs::path& target, std::uintmax_t bytes) {
    Volume& room = volume(target);
    room.free -= blocks(room, bytes);
    room.lowest = std::min(room.lowest, room.free);
  }

  // VolumeFull for a volume that some step found short.
  void check() const {
    for (const auto& [id, room] : volumes_) {
      if (room.lowest < 0)
        throw VolumeFull(room.place, kPurpose, static_cast<std::uintmax_t>(-room.lowest),
                         "No se quitó ningún archivo.");
    }
  }

  // The most of each volume's free room that the steps take at once.
  RoomNeeds needs() const {
    RoomNeeds needs;
    for (const auto& [id, room] : volumes_)
      needs.emplace_back(room.place, static_cast<std::uintmax_t>(room.start - room.lowest));
    return needs;
  }

 private:
  struct Volume {
    fs::path place;
    std::intmax_t start = 0;   // free now
    std::intmax_t free = 0;    // after the steps counted so far
    std::intmax_t lowest = 0;  // the least any step left
    std::intmax_t block = 4096;
  };

  void frees_file(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        platform::is_own_executable(file))
      return;
    volume(file).free += static_cast<std::intmax_t>(info.st_blocks) * 512;
  }

  Volume& volume(const fs::path& path) {
    const std::uintmax_t id = volume_id(path.parent_path());
    const auto found = volumes_.find(id);
    if (found != volumes_.end()) return found->second;
    Volume room;
    room.place = path.parent_path();
    room.start = room.free = room.lowest = static_cast<std::intmax_t>(free_room(room.place));
    struct stat info {};
    if (::stat(room.place.c_str(), &info) == 0 && info.st_blksize > 0) room.block = info.st_blksize;
    return volumes_.emplace(id, room).first->second;
  }

  // A copy's own blocks: all that it takes of a RAM disk; what a disk
  // records of its name beside them is too little to count.
  static std::intmax_t blocks(const Volume& room, std::uintmax_t bytes) {
    const auto size = static_cast<std::intmax_t>(bytes);
    return (size + room.block - 1) / room.block * room.block;
  }

  std::map<std::uintmax_t, Volume> volumes_;
};

// One file put back: in place already, or replaced after the targets in
// `cleared` went for its room.
struct Step {
  const BackedUpFile* file = nullptr;
  bool in_place = false;
  bool started = false;  // the file a start runs
  bool linked = false;   // put back as a second name of its backup
  std::vector<fs::path> cleared;
};

// The steps of a put-back, the file a start runs first, with the room
// they take counted: VolumeFull before anything goes when a volume is
// short of it.
std::vector<Step> plan(const PutBack& change, RoomCount& room) {
  for (const fs::path& entry : change.removed) room.frees(entry);
  const auto runs = [&](const BackedUpFile& file) {
    return !change.started.empty() && file.target == change.started;
  };
  std::vector<Step> steps;
  for (const BackedUpFile& file : change.files) {
    Step step{&file, holds_backup(file), runs(file), beside_backup(file), {}};
    if (step.started)
      steps.insert(steps.begin(), std::move(step));
    else
      steps.push_back(std::move(step));
  }
  // Targets that go before their own step, for another's room.
  std::set<fs::path> gone;
  std::error_code error;
  for (auto step = steps.begin(); step != steps.end(); ++step) {
    if (step->in_place) continue;
    const fs::path& target = step->file->target;
    const bool present = fs::is_regular_file(fs::symlink_status(target, error));
    const auto clear = [&](const fs::path& other) {
      step->cleared.push_back(other);
      room.frees(other);
      gone.insert(other);
    };
    if (!step->linked) {
      const std::uintmax_t size = fs::file_size(step->file->backup);
      if (step->started) {
        // Their backups hold them; the file a start runs must stay whole.
        for (auto other = std::next(step); other != steps.end(); ++other) {
          if (room.fits(target, size, kRoomBesideACopy)) break;
          if (!other->in_place &&
              fs::is_regular_file(fs::symlink_status(other->file->target, error)))
            clear(other->file->target);
        }
      } else if (present && !gone.contains(target) && !room.fits(target, size, kRoomBesideACopy)) {
        clear(target);
      }
      room.takes(target, size);
    }
    // The rename over it gives its room back.
    if (present && !gone.contains(target)) room.frees(target);
  }
  room.check();
  return steps;
}

void apply(const PutBack& change, const std::vector<Step>& steps,
           const std::function<void(std::size_t)>& after_file) {
  std::set<fs::path> touched;
  for (const fs::path& entry : change.removed) fs::remove_all(entry);
  std::size_t in_place = 0;
  for (const Step& step : steps) {
    create_folder(step.file->target.parent_path(), touched);
    for (const fs::path& target : step.cleared) fs::remove(target);
    if (step.in_place) {
      align_metadata(*step.file);
    } else {
      // Another writer may have taken the room counted for its copy.
      const fs::path& target = step.file->target;
      std::error_code error;
      if (!step.started && !step.linked && fs::is_regular_file(fs::symlink_status(target, error)) &&
          free_room(target) < fs::file_size(step.file->backup) + kRoomBesideACopy)
        fs::remove(target);
      replace_target(*step.file, step.linked);
    }
    if (after_file) after_file(++in_place);
  }
  sync_folders({touched.begin(), touched.end()});
}

}  // namespace

void sync_folders(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) sync_file(folder);
}

void put_back(const PutBack& change, const std::function<void(std::size_t)>& after_file) {
  for (const fs::path& entry : change.removed) sweep_beside(entry);
  for (const BackedUpFile& file : change.files) sweep_beside(file.target);
  RoomCount room;
  const std::vector<Step> steps = plan(change, room);
  on_volumes(room.needs(), kPurpose, [&] { apply(change, steps, after_file); });
}

void restore_copy(const fs::path& copy, const fs::path& program,
                  const std::set<std::string>& beside, const fs::path& started) {
  const auto program_part = [&](const fs::path& relative) {
    return !beside.contains(relative.begin()->string());
  };
  PutBack change;
  change.started = program / started;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(program);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(program);
    const fs::file_status present = it->symlink_status();
    const fs::file_status saved = fs::symlink_status(copy / relative, error);
    if (!program_part(relative) || !fs::exists(saved) ||
        fs::is_directory(saved) != fs::is_directory(present)) {
      change.removed.push_back(it->path());
      if (fs::is_directory(present)) it.disable_recursion_pending();
    }
  }
  for (auto it = fs::recursive_directory_iterator(copy); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(copy);
    if (!program_part(relative)) {
      if (fs::is_directory(it->symlink_status())) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(it->symlink_status()))
      change.files.push_back({it->path(), program / relative, ""});
  }
  put_back(change);
}

}  // namespace zivora::program_install
