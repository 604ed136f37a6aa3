#include "shared/program_install/put_back.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <span>
#include <system_error>

#include "common/file_bytes.h"
#include "common/random.h"
#include "shared/program_install/program_files.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

namespace {

// Room kept free beside a copy: a volume with less than this beyond the
// file loses the file first.
constexpr std::uintmax_t kRoomBesideACopy = 1 << 20;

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

// The target replaced by its backup through a copy beside it. A target
// that may go first does when its volume has no room for the copy.
void replace_target(const BackedUpFile& file, bool kept_until_renamed) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file.backup);
  if (!kept_until_renamed && fs::is_regular_file(fs::symlink_status(file.target, error)) &&
      fs::space(file.target.parent_path()).available < size + kRoomBesideACopy) {
    fs::remove(file.target);
  }
  fs::path temporary = file.target;
  temporary += ".restore-" + uuid4_hex();
  try {
    copy_with_times(file.backup, temporary);
    sync_file(temporary);
    fs::rename(temporary, file.target);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
}

// Room beside the file a start runs for its backup's copy: the targets of
// the other files still to be put back go, as many as it takes, since
// their backups hold them and the file a start runs must stay whole.
void make_room(const BackedUpFile& started, std::span<const BackedUpFile* const> others) {
  const std::uintmax_t needed = fs::file_size(started.backup) + kRoomBesideACopy;
  std::error_code error;
  for (const BackedUpFile* other : others) {
    if (fs::space(started.target.parent_path()).available >= needed) return;
    if (fs::is_regular_file(fs::symlink_status(other->target, error)) && !holds_backup(*other))
      fs::remove(other->target);
  }
}

}  // namespace

void sync_folders(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) sync_file(folder);
}

void put_back(const std::vector<BackedUpFile>& files, const fs::path& started,
              const std::function<void(std::size_t)>& after_file) {
  std::set<fs::path> touched;
  for (const BackedUpFile& file : files) sweep_beside(file.target);
  const auto runs = [&](const BackedUpFile& file) {
    return !started.empty() && file.target == started;
  };
  std::vector<const BackedUpFile*> order;
  for (const BackedUpFile& file : files) {
    if (runs(file))
      order.insert(order.begin(), &file);
    else
      order.push_back(&file);
  }
  std::size_t in_place = 0;
  for (const BackedUpFile* file : order) {
    create_folder(file->target.parent_path(), touched);
    if (holds_backup(*file)) {
      align_metadata(*file);
    } else {
      if (runs(*file)) make_room(*file, std::span(order).subspan(1));
      replace_target(*file, runs(*file));
    }
    if (after_file) after_file(++in_place);
  }
  sync_folders({touched.begin(), touched.end()});
}

void restore_copy(const fs::path& copy, const fs::path& program,
                  const std::set<std::string>& beside, const fs::path& started) {
  const auto program_part = [&](const fs::path& relative) {
    return !beside.contains(relative.begin()->string());
  };
  // What the copy lacks, all found before any goes.
  std::vector<fs::path> extra;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(program);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(program);
    const fs::file_status present = it->symlink_status();
    const fs::file_status saved = fs::symlink_status(copy / relative, error);
    if (!program_part(relative) || !fs::exists(saved) ||
        fs::is_directory(saved) != fs::is_directory(present)) {
      extra.push_back(it->path());
      if (fs::is_directory(present)) it.disable_recursion_pending();
    }
  }
  for (const fs::path& entry : extra) fs::remove_all(entry);
  std::vector<BackedUpFile> files;
  for (auto it = fs::recursive_directory_iterator(copy); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(copy);
    if (!program_part(relative)) {
      if (fs::is_directory(it->symlink_status())) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(it->symlink_status()))
      files.push_back({it->path(), program / relative, ""});
  }
  put_back(files, program / started);
}

}  // namespace zivora::program_install
