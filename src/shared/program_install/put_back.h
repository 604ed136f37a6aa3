#pragma once
// Files put back from a backup over the places they were saved from: how
// the rollback of a replacement, the restore from its journal, a table
// update's recovery and the Center's own recovery bring a previous program
// (and the Center its settings) back. Only a file that differs from its
// backup is written; the leftovers of a run cut off go first; a volume too
// full for a copy beside the file loses the file first, since the backup
// holds it. So a volume that an update filled still takes the old program
// back, and a run cut off is finished by running it again.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zivora::program_install {

struct BackedUpFile {
  std::filesystem::path backup;  // the saved copy
  std::filesystem::path target;  // where it goes back
  std::string digest;            // SHA-256 of the saved copy when known, else empty
};

// Puts each file back, in order: a target that already holds the backup's
// bytes only gets its mode bits and times back; any other is replaced,
// through "<target>.restore-<32 hex>" forced to disk and renamed over it.
// Then forces every folder it wrote in to disk. `after_file` is told the
// count of files in place so far, after each. The first failure passes
// through; what is in place stays.
void put_back(const std::vector<BackedUpFile>& files,
              const std::function<void(std::size_t)>& after_file = {});

// Forces each folder's entries to disk, so that renames into them last.
void sync_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace zivora::program_install
