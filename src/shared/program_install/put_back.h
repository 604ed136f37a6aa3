#pragma once
// Files put back from a backup over the places they were saved from: how
// the rollback of a replacement, the restore from its journal, a table
// update's recovery and the Center's own recovery bring a previous program
// (and the Center its settings) back. The room it takes is counted before
// anything goes: a volume short of it loses nothing. Then what the version
// put back lacks goes, and only a file that differs from its backup is
// written. The file a start runs is never missing nor partial: it goes back
// first, only by a rename over it, and a volume too full for its copy
// beside it loses the other files to be put back first (their backups hold
// them). A volume too full for another file's copy loses that file first.
// So a volume that an update filled still takes the old program back, and
// a run cut off anywhere is finished by a start running it again.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zivora::program_install {

struct BackedUpFile {
  std::filesystem::path backup;  // the saved copy
  std::filesystem::path target;  // where it goes back
  std::string digest;            // SHA-256 of the saved copy when known, else empty
};

// One put-back: `removed` (files, and folders with what they hold, that
// the version put back lacks) go first, then each of `files` comes back,
// the one whose target is `started` (the file a start runs, when it is
// among them) first.
struct PutBack {
  std::vector<std::filesystem::path> removed;
  std::vector<BackedUpFile> files;
  std::filesystem::path started;
};

// The leftovers of a run cut off beside the targets go first. Then the room
// each volume needs is counted, with the room of this process's own image
// taken until it ends (a file renamed over it frees nothing): a volume
// short of it ends the run in VolumeFull, nothing else changed. Then the
// removals, and each file put back, in order: a target that already holds
// the backup's bytes only gets its mode bits and times back; any other is
// replaced by "<target>.restore-<32 hex>" renamed over it, a second name
// of the backup on the backup's own volume (no room taken), else a copy
// forced to disk. Then every folder it wrote in is forced to disk. `after_file`
// is told the count of files in place so far, after each. A failure on the
// way (a volume that another writer filled: VolumeFull) passes through;
// what is in place stays, `started` whole.
void put_back(const PutBack& change, const std::function<void(std::size_t)>& after_file = {});

// The program folder made to hold exactly the copy of it in `copy`: every
// entry the copy lacks removed, the copy's files put back (put_back,
// `started` a name relative to both folders). Entries at the copy's top
// named in `beside` are no part of the program. Each step may run again.
void restore_copy(const std::filesystem::path& copy, const std::filesystem::path& program,
                  const std::set<std::string>& beside, const std::filesystem::path& started);

// Forces each folder's entries to disk, so that renames into them last.
void sync_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace zivora::program_install
