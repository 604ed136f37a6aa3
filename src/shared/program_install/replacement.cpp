#include "shared/program_install/replacement.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "base/program/config.h"
#include "common/file_bytes.h"
#include "common/json_members.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "shared/program_install/preconditions.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/put_back.h"
#include "shared/program_install/recovery_journals.h"
#include "shared/program_install/volume_room.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kSpaceMargin = 134217728;
// Beyond the program's own files: what else may write on its volume meanwhile.
constexpr std::uintmax_t kProgramMargin = 16777216;
const std::set<std::string, std::less<>> kProtectedNames = {"install-owner.ini", "Desinstalar.exe"};

std::uintmax_t total_size(const std::vector<fs::path>& files) {
  std::uintmax_t total = 0;
  for (const fs::path& file : files) total += fs::file_size(file);
  return total;
}

// Journals of the recovery base that block another run. One still in
// "preparing" never touched its program and has nothing to restore, so it
// blocks nothing.
void refuse_unfinished(const fs::path& base) {
  for (const RecoveryJournal& journal :
       recovery_journals(base, "Diario de recuperación no válido.")) {
    if (!journal.finished() && journal.phase() != "preparing") {
      throw InvalidValue(
          "Existe una instalación interrumpida. Recupera su respaldo antes de reintentar: " +
          journal.folder.string());
    }
  }
}

// The old program's files copied into `backup` and forced to disk with
// every folder on their way, before a journal counts on them.
void back_up(const fs::path& program, const std::vector<fs::path>& files, const fs::path& backup) {
  std::set<fs::path> folders = {backup, backup.parent_path(), backup.parent_path().parent_path()};
  for (const fs::path& file : files) {
    const fs::path target = backup / fs::relative(file, program);
    fs::create_directories(target.parent_path());
    copy_with_times(file, target);
    sync_file(target);
    for (fs::path folder = target.parent_path(); folder != backup; folder = folder.parent_path())
      folders.insert(folder);
  }
  for (const fs::path& folder : folders) sync_file(folder);
}

// What one run works on, checked before anything changes.
struct Run {
  fs::path stage;
  fs::path destination;
  fs::path config_file;
  std::vector<fs::path> package;
  std::vector<fs::path> old_program;
  std::vector<fs::path> temporaries;  // left beside the program by a run cut off
  bool has_old = false;
  // The old program was installed and never started since.
  bool never_started = false;
  std::optional<json::Value> config;
  fs::path data;
};

// The package and the program folder are apart and the package is sound.
Run staged_run(const fs::path& stage_path, const fs::path& destination_path,
               const fs::path& config_path) {
  Run run;
  run.stage = absolute_form(stage_path);
  run.destination = absolute_form(destination_path);
  run.config_file = absolute_form(config_path);
  if (inside(run.stage, run.destination) || inside(run.destination, run.stage)) {
    throw InvalidValue("El paquete temporal debe estar separado del programa.");
  }
  run.package = safe_tree(run.stage);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(run.stage / "KorvaneZivoraZ9Q", error))) {
    throw InvalidValue("El paquete no contiene el programa.");
  }
  return run;
}

// The most the program folder's volume holds beyond today while the package
// goes in: each file is copied beside the one it replaces, which then goes.
std::uintmax_t program_room(const Run& run) {
  std::intmax_t grown = 0;
  std::uintmax_t peak = 0;
  std::error_code error;
  for (const fs::path& file : run.package) {
    const fs::path name = fs::relative(file, run.stage);
    if (kProtectedNames.contains(name.filename().string())) continue;
    const auto size = static_cast<std::intmax_t>(fs::file_size(file));
    const fs::path target = run.destination / name;
    const std::intmax_t old = fs::is_regular_file(fs::symlink_status(target, error))
                                  ? static_cast<std::intmax_t>(fs::file_size(target))
                                  : 0;
    peak = std::max(peak, static_cast<std::uintmax_t>(std::max<std::intmax_t>(grown + size, 0)));
    grown += size - old;
  }
  return peak + kProgramMargin;
}

// What the run writes on each volume: in the recovery folder the package
// and the old program beside the margin, in the program folder the package
// beside the files it replaces.
struct InstallRoom {
  std::uintmax_t recovery = 0;
  std::uintmax_t program = 0;
  bool one_volume = false;

  RoomNeeds needs(const Run& run, const fs::path& base) const {
    if (one_volume) return {{base, recovery + program}};
    return {{base, recovery}, {run.destination, program}};
  }
};

// Both volumes hold what the run writes there, before anything is written.
InstallRoom check_room(const Run& run, const fs::path& base) {
  InstallRoom room;
  room.recovery = total_size(run.package) + total_size(run.old_program) + kSpaceMargin;
  room.program = program_room(run);
  room.one_volume = volume_id(base) == volume_id(run.destination);
  if (free_room(base) < room.recovery + (room.one_volume ? room.program : 0)) {
    throw InvalidValue("Falta espacio para el paquete y su respaldo de recuperación.");
  }
  if (!room.one_volume && free_room(run.destination) < room.program) {
    throw InvalidValue(
        "Falta espacio en el disco del programa para la nueva versión. No se cambió ningún "
        "archivo; libera espacio y vuelve a intentar.");
  }
  return room;
}

// The journal's run replaced a program installed and never started.
bool over_never_started(const RecoveryJournal& journal) {
  const json::Value* flag = json::find_member(journal.record, "neverStarted");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// An installation that finished and was never started (its configuration
// is written, or its database made, at the first start): a first one, or
// one over a folder never started either, and the folder holds nothing but
// what its journal placed, as it placed it, and the files it kept. There
// is no profile to lose.
bool never_started(const Run& run) {
  for (const RecoveryJournal& journal :
       recovery_journals(recovery_base(run.config_file), "Diario de recuperación no válido.")) {
    if (journal.text("destination") != run.destination.string() ||
        !(journal.first_install() || over_never_started(journal)) ||
        journal.phase() != "program-ready" || !holds_its_files(journal)) {
      continue;
    }
    std::set<fs::path> placed = {run.destination / "install-owner.ini"};
    for (const std::string& name : journal.written())
      placed.insert(run.destination / relative_name(name));
    const json::Value* kept = json::find_member(journal.record, "programHashes");
    if (kept != nullptr && kept->is_object())
      for (const auto& [name, digest] : kept->items())
        placed.insert(run.destination / relative_name(name));
    if (std::all_of(run.old_program.begin(), run.old_program.end(),
                    [&](const fs::path& file) { return placed.contains(file); })) {
      return true;
    }
  }
  return false;
}

// A table that started wrote its data folder; an installation only takes
// its host lock there.
bool data_written(const fs::path& data) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(data, error))
    if (entry.path().filename() != "desktop-host.lock") return true;
  return false;
}

// The program folder, when it holds anything, is this configuration's
// installation, and the configuration and its data lie apart from it.
void check_destination(Run& run) {
  const Marker marker = installation_marker(run.destination);
  std::error_code error;
  if (fs::exists(run.destination, error)) run.old_program = safe_tree(run.destination);
  // What a run cut off left beside the program files is no part of it; the
  // locked work sweeps it.
  for (const fs::path& file : run.old_program)
    if (program_temporary(file)) run.temporaries.push_back(file);
  std::erase_if(run.old_program, program_temporary);
  const fs::path marker_file = run.destination / "install-owner.ini";
  // A folder holding nothing but its marker is a first installation whose
  // installer wrote the marker first.
  run.has_old = std::any_of(run.old_program.begin(), run.old_program.end(),
                            [&](const fs::path& file) { return file != marker_file; });
  if (!run.old_program.empty()) {
    if (!is_owner(marker.get("Owner", "Product")))
      throw InvalidValue("La carpeta elegida no es una instalación reconocida de Zivora.");
    const std::string marked = marker.get("Owner", "ConfigPath");
    if (marked.empty() || resolved(marked) != resolved(run.config_file)) {
      throw InvalidValue(
          "La configuración no corresponde al marcador de esta instalación. No se cambió de "
          "identidad.");
    }
  }
  if (fs::is_regular_file(run.config_file, error))
    run.config = program::load_config(run.config_file);
  run.never_started = run.has_old && never_started(run);
  if (run.has_old && !run.config && !run.never_started)
    throw InvalidValue("No se encontró la configuración anterior; no se inició otro perfil.");
  if (run.config) {
    if (inside(fs::weakly_canonical(run.config_file).parent_path(),
               fs::weakly_canonical(run.destination))) {
      throw InvalidValue("La configuración debe permanecer fuera de la carpeta del programa.");
    }
    snapshot::selected(run.config_file);
    run.data = fs::path(run.config->at("dataDir").get<std::string>());
    if (inside(fs::weakly_canonical(run.destination), run.data)) {
      throw InvalidValue("La carpeta del programa no puede estar dentro de los datos de la mesa.");
    }
    // One whose database went since it started asks for recovery, not for
    // a fresh start.
    if (data_written(run.data)) run.never_started = false;
  }
}

// The journal "transaction.json" of one run, written whole before each step.
class Journal {
 public:
  Journal(const Run& run, fs::path recovery, JournalWatch watch)
      : run_(run), recovery_(std::move(recovery)), watch_(std::move(watch)) {
    for (const fs::path& file : run.package)
      candidate_hashes_[fs::relative(file, run.stage).generic_string()] = file_digest(file);
  }

  void record(std::string_view phase, bool verified = false) {
    json::Value journal{{"schema", "zivora.native-installation.v1"},
                        {"phase", phase},
                        {"destination", run_.destination.string()},
                        {"config", run_.config_file.string()},
                        {"stage", run_.stage.string()},
                        {"written", written},
                        {"programHashes", program_hashes},
                        {"candidateHashes", candidate_hashes_},
                        {"mediaTouched", false}};
    if (verified) journal["backupVerified"] = true;
    if (run_.never_started) journal["neverStarted"] = true;
    identity::atomic_json(recovery_ / "transaction.json", journal);
    if (watch_) watch_(phase, written.size());
  }

  // A name enters `written` once, before its first copy begins.
  void begin_copy(const std::string& name) {
    if (std::find(written.begin(), written.end(), name) == written.end()) written.push_back(name);
  }

  const fs::path& recovery() const { return recovery_; }
  const json::Value& candidate_hashes() const { return candidate_hashes_; }

  json::Value written = json::Value::array();
  json::Value program_hashes = json::Value::object();

 private:
  const Run& run_;
  const fs::path recovery_;
  const JournalWatch watch_;
  json::Value candidate_hashes_ = json::Value::object();
};

// The old program copied into the recovery folder, on disk, and checked
// against its digests.
void back_up_program(const Run& run, const fs::path& backup, Journal& journal) {
  back_up(run.destination, run.old_program, backup);
  for (const fs::path& file : run.old_program) {
    const std::string name = fs::relative(file, run.destination).generic_string();
    journal.program_hashes[name] = file_digest(file);
  }
  for (const auto& [name, hash] : journal.program_hashes.items()) {
    if (file_digest(backup / name) != hash)
      throw InvalidValue("El respaldo del programa no coincide.");
  }
}

// The package's files over the program folder, each journaled before its
// copy and checked after it; the folders that the renames changed are
// forced to disk before the journal may say "program-ready".
void copy_package(const Run& run, Journal& journal, const CopyFile& copy_file) {
  std::set<fs::path> folders = {run.destination.parent_path()};
  fs::create_directories(run.destination);
  for (const fs::path& file : run.package) {
    const fs::path name = fs::relative(file, run.stage);
    if (kProtectedNames.contains(name.filename().string())) continue;
    const fs::path target = run.destination / name;
    fs::create_directories(target.parent_path());
    for (fs::path folder = target.parent_path(); folder != run.destination.parent_path();
         folder = folder.parent_path())
      folders.insert(folder);
    journal.begin_copy(name.generic_string());
    journal.record("replacing");
    copy_file(file, target);
    if (file_digest(file) != file_digest(target)) {
      throw InvalidValue("No coincide un archivo instalado.");
    }
  }
  sync_folders({folders.begin(), folders.end()});
}

// The files written so far put back from the backup (or removed when the
// old program had none: put_back takes them and the partial copy first,
// the room they free may be all a full volume has), then the sealed state.
void roll_back(const Run& run, const fs::path& recovery, Journal& journal,
               const InstallOptions& options) {
  std::error_code error;
  const fs::path backup = recovery / "program";
  PutBack change;
  change.started = run.destination / kProgramFile;
  for (auto it = journal.written.rbegin(); it != journal.written.rend(); ++it) {
    const std::string name = it->get<std::string>();
    const fs::path target = run.destination / name;
    // Also when the copy never reached it: its partial copy goes with it.
    if (fs::is_regular_file(fs::symlink_status(backup / name, error)))
      change.files.push_back({backup / name, target, journal.program_hashes.value(name, "")});
    else if (!fs::is_directory(fs::symlink_status(target, error)))
      change.removed.push_back(target);
  }
  put_back(change);
  if (run.config)
    snapshot::restore(recovery / "state.protected", run.config_file, true, options.protector);
  journal.record("rolled-back", true);
}

// The package copied in under the journal, to "program-ready"; a failure on
// the way puts back what was copied and is raised again. Then the earlier
// runs' recovery folders go; one that cannot only costs room, so it is
// logged and the run still ends as installed.
void replace_program(const Run& run, Journal& journal, const InstallOptions& options) {
  try {
    copy_package(run, journal, options.copy_file);
    journal.record("program-ready", true);
  } catch (...) {
    // Past this point the old program goes back whole even when whoever
    // started this run has ended meanwhile.
    platform::keep_running_without_parent();
    roll_back(run, journal.recovery(), journal, options);
    throw;
  }
  try {
    remove_finished_runs(journal.recovery().parent_path(), run.destination, journal.recovery());
  } catch (const std::exception& error) {
    std::cerr << "No se pudieron quitar los respaldos anteriores: " << error.what() << std::endl;
  }
}

json::Value result_record(const fs::path& recovery) {
  return json::Value{{"installed", true},
                     {"recoveryFolder", recovery.string()},
                     {"stateDirectoryRetained", true},
                     {"identityChanged", false},
                     {"mediaTouched", false},
                     {"nativeLaunchAcceptancePending", true}};
}

bool marked_for(const fs::path& destination, const fs::path& config_file) {
  const Marker marker = installation_marker(destination);
  const std::string product = marker.get("Owner", "Product");
  if (product.empty()) return true;
  return is_owner(product) && resolved(marker.get("Owner", "ConfigPath")) == resolved(config_file);
}

// A first installation into this program folder that was cut off: it has no
// old program to put back, so it is carried to its end when this run
// installs the same package (the recovery folder it goes on in is
// returned), and otherwise the files it placed are taken back, after which
// this run installs anew.
std::optional<fs::path> settle_cut_first_install(const Run& run, const fs::path& base,
                                                 const InstallOptions& options) {
  std::optional<RecoveryJournal> cut;
  for (RecoveryJournal& journal : recovery_journals(base, "Diario de recuperación no válido.")) {
    if (journal.text("destination") == run.destination.string() && journal.unfinished() &&
        journal.first_install()) {
      cut = std::move(journal);
    }
  }
  if (!cut || !marked_for(run.destination, run.config_file)) return std::nullopt;
  // A configuration written since (a start in between) has a host that may
  // run from these files.
  std::optional<identity::FileLockGuard> lock;
  std::error_code error;
  if (fs::is_regular_file(run.config_file, error)) {
    const json::Value config = program::load_config(run.config_file);
    lock.emplace(
        installation_lock(fs::path(config.at("dataDir").get<std::string>()) / "desktop-host.lock"));
  }
  Journal journal(run, cut->folder, options.watch);
  const auto placed = cut->record.find("candidateHashes");
  // Compared as canonical text: the journal's members come back sorted.
  if (placed == cut->record.end() ||
      json::compact_canonical(*placed) != json::compact_canonical(journal.candidate_hashes())) {
    take_back_first_install(*cut);
    return std::nullopt;
  }
  for (const std::string& name : cut->written()) journal.begin_copy(name);
  replace_program(run, journal, options);
  return cut->folder;
}

// The run's work from the lock on; returns its recovery folder. `needs`
// becomes what it takes of its volumes once counted.
fs::path install_run(Run& run, const fs::path& base, const InstallOptions& options,
                     RoomNeeds& needs) {
  if (const auto carried = settle_cut_first_install(run, base, options)) return *carried;
  check_destination(run);
  std::optional<identity::FileLockGuard> lock;
  if (run.config) lock.emplace(installation_lock(run.data / "desktop-host.lock"));
  // Seen after the lock: a run cut off while this one waited for it counts.
  refuse_unfinished(base);
  // A first installation has no table that could have recorded yet.
  if (run.config)
    idle(*run.config, run.has_old && !run.never_started ? Database::kRequired : Database::kNotYet);
  for (const fs::path& file : run.temporaries) fs::remove(file);
  // What runs cut off left in the base, held by the lock against its owner.
  if (lock) sweep_recovery_base(base);

  // Only a run that may go ahead leaves a recovery folder.
  fs::create_directories(base);
  needs = check_room(run, base).needs(run, base);
  const fs::path recovery = base / uuid4_hex();
  if (!fs::create_directory(recovery)) throw OsError("La carpeta de recuperación ya existe.");
  Journal journal(run, recovery, options.watch);
  journal.record("preparing");
  if (run.config) {
    const fs::path sealed = recovery / "state.protected";
    snapshot::capture(run.config_file, sealed, true, options.protector);
    snapshot::inspect(sealed, options.protector);
  }
  if (run.has_old) back_up_program(run, recovery / "program", journal);
  journal.record("backed-up");
  replace_program(run, journal, options);
  return recovery;
}

}  // namespace

void durable_copy(const fs::path& from, const fs::path& to) {
  fs::path partial = to;
  partial += ".native-partial";
  copy_with_times(from, partial);
  sync_file(partial);
  fs::rename(partial, to);
}

json::Value install(const fs::path& stage_path, const fs::path& destination_path,
                    const fs::path& config_path, const InstallOptions& options) {
  Run run = staged_run(stage_path, destination_path, config_path);
  const fs::path base = recovery_base(run.config_file);
  RoomNeeds needs;
  fs::path recovery;
  on_volumes(needs, "instalar la nueva versión",
             [&] { recovery = install_run(run, base, options, needs); });
  return result_record(recovery);
}

}  // namespace zivora::program_install
