/*
 * Finds the transaction.json journals kept one per folder under the recovery base, sorts them by
 * phase, and brings interrupted runs to an end. settle_unfinished drives it: a restore already
 * handed over is finished, leftovers are swept if the host lock is free, and then each unfinished
 * journal of this program is taken back or restored. The phase in the journal is the only progress
 * kept between runs, so it changes after the work it stands for. Destinations and stages are
 * matched as exact strings against absolute_form, so a journal has to record them in that form.
 */
#include "shared/program_install/recovery_journals.h"

#include <chrono>
#include <set>
#include <system_error>

#include "base/program/config.h"
#include "common/file_bytes.h"
#include "common/json_members.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "platform/errors.h"
#include "shared/program_install/preconditions.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/restore_program.h"
#include "shared/program_install/restorer.h"
#include "shared/program_install/volume_room.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

namespace {

// A phase in neither set, such as "preparing" or an empty one, is neither unfinished nor finished:
// settle_unfinished and remove_finished_runs both pass it by.
const std::set<std::string, std::less<>> kUnfinished = {"backed-up", "replacing",
                                                        "restoring-program"};
const std::set<std::string, std::less<>> kFinished = {"program-ready", "rolled-back",
                                                      "restored-program"};

// The placed file of a journal name and the digest it was placed with;
// empty digest when the journal has none for it.
std::string placed_digest(const RecoveryJournal& journal, const std::string& name) {
  const json::Value* hashes = json::find_member(journal.record, "candidateHashes");
  return hashes != nullptr && hashes->is_object() ? json::text_member(*hashes, name.c_str())
                                                  : std::string();
}

// The phase of a journal file; empty when it cannot be read, which the runs
// that list the journals refuse in their own words.
std::string phase_of(const fs::path& file) {
  // The empty result differs from "preparing", so the sweep keeps the folder of a journal it
  // cannot read.
  try {
    return json::text_member(json::parse_strict(read_file_bytes(file)), "phase");
  } catch (const std::exception&) {
    return "";
  }
}

// An empty digest never matches, so a file the journal has no digest for is not taken as placed.
// The status is read without following links: a link to a file with the right content does not
// count either.
bool holds(const fs::path& file, const std::string& digest) {
  std::error_code error;
  return !digest.empty() && fs::is_regular_file(fs::symlink_status(file, error)) &&
         file_digest(file) == digest;
}

}  // namespace

std::string RecoveryJournal::phase() const { return text("phase"); }

std::string RecoveryJournal::text(const char* key) const { return json::text_member(record, key); }

// Keeps the journal's order, which remove_placed walks backwards. A missing list gives no names,
// and entries that are not strings are skipped.
std::vector<std::string> RecoveryJournal::written() const {
  std::vector<std::string> names;
  const json::Value* list = json::find_member(record, "written");
  if (list == nullptr || !list->is_array()) return names;
  for (const json::Value& name : *list)
    if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

// Without hashes of an earlier program there is nothing to restore, so the run can only be undone
// by removing what it placed.
bool RecoveryJournal::first_install() const {
  const json::Value* hashes = json::find_member(record, "programHashes");
  return hashes == nullptr || !hashes->is_object() || hashes->empty();
}

bool RecoveryJournal::unfinished() const { return kUnfinished.contains(phase()); }

bool RecoveryJournal::finished() const { return kFinished.contains(phase()); }

// For /a/b/config.json this is /a/b/updates/native-recovery.
fs::path recovery_base(const fs::path& config_path) {
  return absolute_form(config_path).parent_path() / "updates" / "native-recovery";
}

// A missing base gives an empty list and a folder without a journal is skipped, but one linked,
// unparsable or non-object journal throws and no list is returned. The order is that of the
// directory, which is unspecified.
std::vector<RecoveryJournal> recovery_journals(const fs::path& base,
                                               std::string_view link_refusal) {
  std::vector<RecoveryJournal> journals;
  std::error_code error;
  if (!fs::is_directory(base, error)) return journals;
  for (const auto& folder : fs::directory_iterator(base)) {
    const fs::path file = folder.path() / "transaction.json";
    const fs::file_status status = fs::symlink_status(file, error);
    if (fs::is_symlink(status)) throw InvalidValue(std::string(link_refusal));
    if (!fs::exists(status)) continue;
    json::Value record = json::parse_strict(read_file_bytes(file));
    if (!record.is_object()) throw TypeError("El diario no es un objeto: " + file.string());
    journals.push_back({folder.path(), std::move(record)});
  }
  return journals;
}

std::optional<RecoveryJournal> journal_of_stage(const fs::path& config_path,
                                                const fs::path& stage) {
  const std::string wanted = absolute_form(stage).string();
  for (RecoveryJournal& journal :
       recovery_journals(recovery_base(config_path), "Diario de recuperación no válido.")) {
    // The loop variable is a reference, so without the move the whole record would be copied.
    if (journal.text("stage") == wanted) return std::move(journal);
  }
  return std::nullopt;
}

// True for an empty `written` list; otherwise one file that is missing, changed or without a
// digest makes it false.
bool holds_its_files(const RecoveryJournal& journal) {
  const fs::path destination = journal.text("destination");
  for (const std::string& name : journal.written()) {
    if (!holds(destination / relative_name(name), placed_digest(journal, name))) return false;
  }
  return true;
}

// Removes the placed files, last one first, and leaves their folders. It may run again after a
// cut: a file already gone no longer matches its digest and is passed over.
void remove_placed(const RecoveryJournal& journal) {
  const fs::path destination = journal.text("destination");
  const std::vector<std::string> names = journal.written();
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    const fs::path relative = relative_name(*name);
    const fs::path target = destination / relative;
    fs::path partial = target;
    partial += ".native-partial";
    // Goes before the digest check, since a partial copy can exist while the target still has
    // other content or none.
    remove_quietly(partial);
    // A file of other content is not the one this run placed.
    if (holds(target, placed_digest(journal, *name))) fs::remove(target);
  }
}

void mark_rolled_back(RecoveryJournal& journal) {
  journal.record["phase"] = "rolled-back";
  journal.record["backupVerified"] = true;
  // Callers come here after the files are settled. A cut before this write leaves the old phase,
  // so the next start takes the journal up again.
  identity::atomic_json(journal.folder / "transaction.json", journal.record);
}

void take_back_first_install(RecoveryJournal& journal) {
  remove_placed(journal);
  mark_rolled_back(journal);
}

// Needs the host lock held or no other run at work: a folder whose journal is not written yet
// looks like a leftover and would be deleted.
void sweep_recovery_base(const fs::path& base) {
  std::error_code error;
  if (!fs::is_directory(base, error)) return;
  for (const auto& folder : fs::directory_iterator(base)) {
    // A link in the base is not followed, so nothing outside it is deleted.
    if (!fs::is_directory(fs::symlink_status(folder.path(), error))) continue;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".transaction.json.") && name.ends_with(".tmp"))
        remove_quietly(entry.path());
    }
    fs::remove_all(restorer_folder(folder.path()), error);
    const fs::path file = folder.path() / "transaction.json";
    const fs::file_status status = fs::symlink_status(file, error);
    // Left in place, so that recovery_journals meets it and refuses it with a message.
    if (fs::is_symlink(status)) continue;
    // "preparing" belongs to neither phase set, so no later step would settle such a run.
    if (!fs::exists(status) || phase_of(file) == "preparing") fs::remove_all(folder.path());
  }
}

// Unfinished runs stay, as settle_unfinished still needs them. The list is complete before the
// first removal, so a journal that cannot be read throws with nothing deleted.
void remove_finished_runs(const fs::path& base, const fs::path& destination, const fs::path& kept) {
  for (const RecoveryJournal& journal :
       recovery_journals(base, "Diario de recuperación no válido.")) {
    if (journal.folder != kept && journal.text("destination") == destination.string() &&
        journal.finished())
      fs::remove_all(journal.folder);
  }
}

namespace {

// sweep_recovery_base while no host or installation holds the host lock;
// one that does may still be writing there, and sweeps when it begins. A
// configuration that does not load is left to the start, which reports it
// in its own words.
void sweep_when_free(const fs::path& config_path) {
  std::error_code error;
  if (!fs::is_regular_file(config_path, error)) return;
  json::Value config;
  try {
    config = program::load_config(config_path);
  } catch (const std::exception&) {
    return;
  }
  const std::string data = json::text_member(config, "dataDir");
  // Without a data folder there is no lock to ask for, so nothing is swept.
  if (data.empty()) return;
  try {
    // Zero seconds: a held lock skips the sweep instead of delaying the start. The guard lives to
    // the end of the try block and so covers the whole sweep.
    const identity::FileLockGuard lock =
        identity::file_lock(fs::path(data) / "desktop-host.lock", std::chrono::seconds(0));
    sweep_recovery_base(recovery_base(config_path));
  } catch (const identity::IdentityError&) {
    // Held: see above.
  }
}

}  // namespace

// The sweep comes before the list is read, so folders it deletes are not listed. Journals of other
// destinations are left alone, and after a restore that returns the loop goes on to the next
// journal.
void settle_unfinished(const fs::path& program, const fs::path& config_path) {
  finish_handed_over_restore(program, config_path);
  const std::string target = absolute_form(program).string();
  sweep_when_free(config_path);
  for (RecoveryJournal& journal :
       recovery_journals(recovery_base(config_path), "Diario de recuperación no válido.")) {
    if (journal.text("destination") != target || !journal.unfinished()) continue;
    if (journal.first_install()) {
      // Room is asked for on the journal's volume alone: taking back only deletes files, and the
      // rewritten journal is all it adds.
      on_volumes({{journal.folder, kJournalRoom}}, "retirar la instalación incompleta",
                 [&] { take_back_first_install(journal); });
      // Thrown even though the removal succeeded, because no program is left to start. The journal
      // now says "rolled-back", so the next call passes it by.
      throw InvalidValue(kFirstInstallCut);
    }
    hand_over_restore(journal, program);
    // Reached only when the hand-over returns; the restore then runs from here.
    restore_program(journal.folder, config_path);
  }
}

}  // namespace zivora::program_install
