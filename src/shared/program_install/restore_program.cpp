#include "shared/program_install/restore_program.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/program/config.h"
#include "common/file_bytes.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "contract/snapshot/state_snapshot.h"
#include "platform/errors.h"
#include "shared/program_install/preconditions.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/put_back.h"
#include "shared/program_install/recovery_journals.h"
#include "shared/program_install/volume_room.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

namespace {

const std::set<std::string, std::less<>> kRecoverable = {"backed-up", "replacing", "program-ready",
                                                         "restoring-program", "restored-program"};

const json::Value& object_member(const json::Value& journal, const char* key) {
  static const json::Value empty = json::Value::object();
  const auto found = journal.find(key);
  return found != journal.end() && found->is_object() ? *found : empty;
}

std::string text_member(const json::Value& journal, const char* key) {
  const auto found = journal.find(key);
  if (found == journal.end() || !found->is_string()) {
    throw TypeError(std::string("El diario no tiene \"") + key + "\".");
  }
  return found->get<std::string>();
}

std::string hash_of(const json::Value& hashes, const std::string& name) {
  const auto found = hashes.find(name);
  return found != hashes.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Whether restoring the journal would change the files it wrote.
bool replaced_something(const RecoveryJournal& journal) {
  const json::Value& old = object_member(journal.record, "programHashes");
  const json::Value& placed = object_member(journal.record, "candidateHashes");
  for (const std::string& name : journal.written())
    if (hash_of(old, name) != hash_of(placed, name)) return true;
  return false;
}

}  // namespace

// Chosen by what each journal is to the program folder, not by when it was
// written (a restore writes its journal too): the run cut off while it
// changed the folder; else the finished run whose files the folder holds
// now, over another program; else any other usable journal, which the
// restore then refuses in its own words.
std::optional<fs::path> latest_recovery(const fs::path& destination, const fs::path& config) {
  const std::string target = absolute_form(destination).string();
  std::vector<RecoveryJournal> usable;
  for (RecoveryJournal& journal : recovery_journals(recovery_base(config), "Diario no válido.")) {
    if (journal.text("destination") == target &&
        (journal.phase() == "program-ready" || journal.unfinished()))
      usable.push_back(std::move(journal));
  }
  for (const RecoveryJournal& journal : usable)
    if (journal.unfinished()) return journal.folder;
  for (const RecoveryJournal& journal : usable)
    if (holds_its_files(journal) && replaced_something(journal)) return journal.folder;
  if (!usable.empty()) return usable.front().folder;
  return std::nullopt;
}

namespace {

// The journal of a recovery folder of this installation, checked to be a
// journal of the installation that `config_file` configures.
json::Value read_journal(const fs::path& recovery, const fs::path& config_file) {
  std::error_code error;
  if (recovery.parent_path() != config_file.parent_path() / "updates" / "native-recovery" ||
      recovery.filename().empty() || fs::is_symlink(fs::symlink_status(recovery, error))) {
    throw InvalidValue("Respaldo fuera de esta instalación.");
  }
  safe_tree(recovery);
  json::Value journal = json::parse_strict(read_file_bytes(recovery / "transaction.json"));
  if (!journal.is_object()) throw TypeError("El diario no es un objeto.");
  const auto schema = journal.find("schema");
  if (schema == journal.end() || *schema != "zivora.native-installation.v1" ||
      resolved(text_member(journal, "config")) != resolved(config_file)) {
    throw InvalidValue("El respaldo pertenece a otra instalación.");
  }
  return journal;
}

// The files of the program folder, once its owner marker shows it to be
// this installation's.
std::vector<fs::path> owned_program_files(const fs::path& destination,
                                          const fs::path& config_file) {
  std::vector<fs::path> present = safe_tree(destination);
  const Marker marker =
      parse_marker(decode_marker_text(read_file_bytes(destination / "install-owner.ini"), false));
  if (!is_owner(marker.get("Owner", "Product")) ||
      resolved(marker.get("Owner", "ConfigPath")) != resolved(config_file)) {
    throw InvalidValue("El destino no corresponde a esta instalación.");
  }
  return present;
}

// The journal's phase, when a restore can start from it.
std::string recoverable_phase(const json::Value& journal) {
  const auto phase_member = journal.find("phase");
  const std::string phase = phase_member != journal.end() && phase_member->is_string()
                                ? phase_member->get<std::string>()
                                : "";
  if (!kRecoverable.contains(phase))
    throw InvalidValue("El diario no tiene un programa recuperable.");
  return phase;
}

// Every old program file lies in the backup with the digest the journal
// recorded for it, the program among them.
void check_backup(const fs::path& recovery, const json::Value& program_hashes) {
  if (!program_hashes.contains("KorvaneZivoraZ9Q")) {
    throw InvalidValue("No existe un programa anterior verificable.");
  }
  std::error_code error;
  for (const auto& [name, hash] : program_hashes.items()) {
    const fs::path backup = recovery / "program" / relative_name(name);
    if (!fs::is_regular_file(fs::symlink_status(backup, error)) || !hash.is_string() ||
        file_digest(backup) != hash.get<std::string>()) {
      throw InvalidValue("El respaldo del programa no coincide.");
    }
  }
}

// The files the replacement wrote, as its journal lists them.
const json::Value& written_files(const json::Value& journal) {
  const auto written = journal.find("written");
  if (written == journal.end() || !written->is_array()) {
    throw TypeError("El diario no tiene \"written\".");
  }
  return *written;
}

// After a finished replacement, each file it wrote is still the new one, or
// already the old one put back by an update's own recovery.
void check_unchanged_since_update(const fs::path& destination, const json::Value& written,
                                  const json::Value& candidate_hashes,
                                  const json::Value& program_hashes) {
  std::error_code error;
  for (const json::Value& name : written) {
    const fs::path target = destination / relative_name(name.get<std::string>());
    const std::string expected = hash_of(candidate_hashes, name.get<std::string>());
    if (!fs::is_regular_file(fs::symlink_status(target, error)) || expected.empty()) {
      throw InvalidValue("El programa cambió después de actualizar; requiere revisión.");
    }
    const std::string digest = file_digest(target);
    if (digest != expected && digest != hash_of(program_hashes, name.get<std::string>())) {
      throw InvalidValue("El programa cambió después de actualizar; requiere revisión.");
    }
  }
}

// The files the replacement added that the old program did not have, each
// still as the replacement wrote it: one changed since stays for review
// and ends the restore before anything goes.
std::vector<fs::path> added_files(const fs::path& destination, const json::Value& written,
                                  const json::Value& candidate_hashes,
                                  const json::Value& program_hashes) {
  std::vector<fs::path> added;
  std::error_code error;
  for (const json::Value& entry : written) {
    const std::string name = entry.get<std::string>();
    const fs::path target = destination / relative_name(name);
    if (program_hashes.contains(name) || !fs::is_regular_file(fs::symlink_status(target, error))) {
      continue;
    }
    const std::string expected = hash_of(candidate_hashes, name);
    if (expected.empty() || file_digest(target) != expected) {
      throw InvalidValue("Archivo añadido modificado; se conserva para revisión.");
    }
    added.push_back(target);
  }
  return added;
}

// The old program back: the added files gone (the room they free may be
// all a full volume has), the old files over their places where they
// differ.
void put_back_program(const fs::path& recovery, const fs::path& destination,
                      const json::Value& program_hashes, std::vector<fs::path> added,
                      const std::function<void(std::size_t)>& after_file) {
  PutBack change{std::move(added), {}, destination / kProgramFile};
  for (const auto& [name, hash] : program_hashes.items()) {
    change.files.push_back({recovery / "program" / relative_name(name),
                            destination / relative_name(name), hash.get<std::string>()});
  }
  put_back(change, after_file);
}

// Every old file lies in its place again with its recorded digest.
void check_restored(const fs::path& destination, const json::Value& program_hashes) {
  std::error_code error;
  for (const auto& [name, hash] : program_hashes.items()) {
    const fs::path target = destination / relative_name(name);
    if (!fs::is_regular_file(fs::symlink_status(target, error)) ||
        file_digest(target) != hash.get<std::string>()) {
      throw InvalidValue("Restauración incompleta; conserva el respaldo.");
    }
  }
}

}  // namespace

json::Value restore_program(const fs::path& recovery_path, const fs::path& config_path,
                            const std::function<void(std::size_t)>& after_file) {
  const fs::path recovery = absolute_form(recovery_path);
  const fs::path config_file = absolute_form(config_path);
  const fs::path journal_path = recovery / "transaction.json";
  json::Value journal = read_journal(recovery, config_file);
  const fs::path destination = absolute_form(text_member(journal, "destination"));
  std::vector<fs::path> present = owned_program_files(destination, config_file);
  const std::string phase = recoverable_phase(journal);
  const json::Value config = program::load_config(config_file);
  snapshot::selected(config_file);
  const fs::path data = config.at("dataDir").get<std::string>();
  if (destination == config_file.parent_path() || inside(destination, data)) {
    throw InvalidValue("Destino de recuperación no válido.");
  }
  const json::Value program_hashes = object_member(journal, "programHashes");
  const json::Value candidate_hashes = object_member(journal, "candidateHashes");
  check_backup(recovery, program_hashes);

  const identity::FileLockGuard lock =
      identity::file_lock(data / "desktop-host.lock", std::chrono::seconds(2));
  idle(config);
  // What an earlier run cut off left beside the program files goes first.
  sweep_temporaries(present);
  sweep_recovery_base(recovery.parent_path());
  if (phase == "program-ready") {
    check_unchanged_since_update(destination, written_files(journal), candidate_hashes,
                                 program_hashes);
  }
  std::vector<fs::path> added =
      added_files(destination, written_files(journal), candidate_hashes, program_hashes);
  // The journal's own volume, for its two writes; put_back counts the
  // program's.
  on_volumes({{recovery, kJournalRoom}}, "recuperar la versión anterior", [&] {
    journal["phase"] = "restoring-program";
    identity::atomic_json(journal_path, journal);
    put_back_program(recovery, destination, program_hashes, std::move(added), after_file);
    check_restored(destination, program_hashes);
    journal["phase"] = "restored-program";
    journal["liveStateRewound"] = false;
    identity::atomic_json(journal_path, journal);
  });
  return json::Value{{"restored", true},
                     {"identityChanged", false},
                     {"liveStateRewound", false},
                     {"mediaTouched", false}};
}

}  // namespace zivora::program_install
