#pragma once
// The journals "transaction.json" of the native installations under one
// configuration folder ("updates/native-recovery" beside the configuration
// file): what each one changed in which program folder, and the settling of
// those that were cut off before they finished, so that nothing starts from
// a program folder holding a mix of two versions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zivora::program_install {

inline constexpr const char* kFirstInstallCut =
    "La instalación no terminó. Vuelve a ejecutar el instalador; no se abrió un programa "
    "incompleto.";

struct RecoveryJournal {
  std::filesystem::path folder;  // the recovery folder holding it
  json::Value record;            // the journal object
  std::string phase() const;     // empty when missing or not text
  std::string text(const char* member) const;
  // The names in `written` (those that are text).
  std::vector<std::string> written() const;
  // No old program was backed up: the run installed into an empty folder.
  bool first_install() const;
  // Cut off while it could change the program folder: "backed-up",
  // "replacing" or "restoring-program".
  bool unfinished() const;
  // Its run ended: "program-ready", "rolled-back" or "restored-program".
  bool finished() const;
};

// "updates/native-recovery" in the folder of the configuration file, in
// the absolute form of that path.
std::filesystem::path recovery_base(const std::filesystem::path& config_path);

// Every journal of the base, in listing order; none when the base is
// missing. InvalidValue `link_refusal` for a journal file that is a
// symbolic link; a journal that cannot be read or is no JSON object ends
// the listing with that failure.
std::vector<RecoveryJournal> recovery_journals(const std::filesystem::path& base,
                                               std::string_view link_refusal);

// The journal of the run that installed the package staged at `stage`, by
// the stage it recorded.
std::optional<RecoveryJournal> journal_of_stage(const std::filesystem::path& config_path,
                                                const std::filesystem::path& stage);

// Whether every file the journal placed still holds what it placed.
bool holds_its_files(const RecoveryJournal& journal);

// Removes the files the journal placed that still hold what it placed, and
// their partial copies, last placed first.
void remove_placed(const RecoveryJournal& journal);

// The phase "rolled-back" recorded once the old program is back in place
// (and the state, when there was one): the journal vouches for nothing.
void mark_rolled_back(RecoveryJournal& journal);

// remove_placed, then mark_rolled_back: for a first installation, which has
// no old program to put back.
void take_back_first_install(RecoveryJournal& journal);

// Removes what runs cut off left in the base that no restore can use: a
// recovery folder without a journal or with one still "preparing" (its run
// never touched the program folder), journal writes' temporaries and
// restorers (restorer.h) of starts cut off. The
// caller holds the installation's host lock, which every run that writes
// there holds.
void sweep_recovery_base(const std::filesystem::path& base);

// Removes the recovery folders of the finished runs of the program folder
// `destination` but `kept`, the run that just finished: the folder holds
// what that run placed, so only its backup can serve a restore, and each
// older one would keep a whole program on the data disk for good. Runs cut
// off stay.
void remove_finished_runs(const std::filesystem::path& base,
                          const std::filesystem::path& destination,
                          const std::filesystem::path& kept);

// Before anything starts from `program`: the base is swept when no run holds
// the host lock; an unfinished journal of it is put back to the old program
// (restore_program, by the restorer when it would replace the file this
// process runs from: restorer.h); one of a first installation has its files
// taken back and then refuses with kFirstInstallCut. The restorer itself
// finishes its restore here and starts again from the program folder.
void settle_unfinished(const std::filesystem::path& program,
                       const std::filesystem::path& config_path);

}  // namespace zivora::program_install
