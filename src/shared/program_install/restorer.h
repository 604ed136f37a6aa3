#pragma once
// A restore that a start runs over the very program it runs from: the room
// of that file stays taken until the process ends (renaming the old
// program over it frees nothing), and a nearly full program volume may not
// hold both. So the start hands such a restore to a copy of itself, the
// restorer, in the recovery folder on another volume: the process becomes
// the restorer (same pid, arguments and streams), puts the old program
// back and becomes the start again, from the program folder.
#include <filesystem>

#include "shared/program_install/recovery_journals.h"

namespace zivora::program_install {

// When this process is the restorer of a recovery folder of this
// configuration (`program`, the folder it runs from, is that recovery
// folder's "restorer"): removes its own copy, restores the journal's
// program folder (restore_program) and starts again from there, so it
// never returns. Throws what the restore throws. Returns at once for any
// other process.
void finish_handed_over_restore(const std::filesystem::path& program,
                                const std::filesystem::path& config_path);

// When the restore of `journal` would replace the file this process runs
// from (`program` its folder) and the recovery folder lies on another
// volume with room for a copy of it: hands the restore over to the
// restorer, so it never returns. Returns otherwise, for a restore in this
// process.
void hand_over_restore(const RecoveryJournal& journal, const std::filesystem::path& program);

// Where a recovery folder's restorer lies; a start cut off may leave it.
std::filesystem::path restorer_folder(const std::filesystem::path& recovery);

}  // namespace zivora::program_install
