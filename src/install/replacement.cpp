/*
 * Replaces an installed program with a staged package, keeping enough to put the old one back.
 * install first checks both trees, the owner marker and the configuration, then takes the data
 * lock, looks for unfinished journals and measures the free space. Only then does it make a
 * recovery folder, whose transaction.json is rewritten at each phase. The old files are copied and
 * compared before the first one is replaced, and each name enters the journal before its file is
 * touched, so the rollback knows what to undo.
 */
#include "install/replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "app/config.h"
#include "common/errors.h"
#include "common/file_bytes.h"
#include "common/random.h"
#include "common/sha256.h"
#include "identity/atomic_json.h"
#include "install/preconditions.h"
#include "install/program_files.h"
#include "platform/process.h"

namespace zivora::install {

namespace fs = std::filesystem;

namespace {

// Room kept beyond both trees, 128 MiB: a 50 MiB package over a 40 MiB program needs 218 MiB free.
constexpr std::uintmax_t kSpaceMargin = 134217728;
// Matched by file name alone, so a package file with one of these names is skipped in subfolders
// too.
const std::set<std::string, std::less<>> kProtectedNames = {"install-owner.ini", "Desinstalar.exe"};
// Phases that leave nothing to recover. "backed-up" and "replacing" are not among them, so a run
// that ended there blocks the next one.
const std::set<std::string, std::less<>> kFinishedPhases = {"program-ready", "rolled-back",
                                                            "restored-program"};

[[noreturn]] void refuse(const std::string& message) { throw InvalidValue(message); }

std::uintmax_t total_size(const std::vector<fs::path>& files) {
  std::uintmax_t total = 0;
  for (const fs::path& file : files) total += fs::file_size(file);
  return total;
}

// Journals of the recovery base that block another run. One still in
// "preparing" never touched its program and has nothing to restore, so it
// blocks nothing.
void refuse_unfinished(const fs::path& base) {
  std::error_code error;
  if (!fs::is_directory(base, error)) return;
  for (const auto& folder : fs::directory_iterator(base)) {
    const fs::path journal = folder.path() / "transaction.json";
    // The link itself is examined, not its target, so a journal that leads elsewhere is refused
    // instead of read.
    const fs::file_status status = fs::symlink_status(journal, error);
    if (fs::is_symlink(status)) refuse("Diario de recuperación no válido.");
    if (!fs::exists(status)) continue;
    const json::Value value = json::parse_strict(read_file_bytes(journal));
    if (!value.is_object()) throw TypeError("El diario no es un objeto: " + journal.string());
    const auto phase = value.find("phase");
    // A missing, non-text or unknown phase counts as unfinished and blocks the run.
    const bool finished = phase != value.end() && phase->is_string() &&
                          kFinishedPhases.contains(phase->get<std::string>());
    const bool preparing = phase != value.end() && *phase == "preparing";
    if (!finished && !preparing) {
      refuse("Existe una instalación interrumpida. Recupera su respaldo antes de reintentar: " +
             folder.path().string());
    }
  }
}

// The old program's files copied into `backup` and forced to disk with
// every folder on their way, before a journal counts on them.
void back_up(const fs::path& program, const std::vector<fs::path>& files, const fs::path& backup) {
  // Starts with the backup, its recovery folder and the recovery base; the set syncs each folder
  // once however many files it holds.
  std::set<fs::path> folders = {backup, backup.parent_path(), backup.parent_path().parent_path()};
  for (const fs::path& file : files) {
    const fs::path target = backup / fs::relative(file, program);
    fs::create_directories(target.parent_path());
    copy_with_times(file, target);
    sync_file(target);
    // For backup/a/b/c.txt this adds backup/a/b and backup/a. The climb ends because each target
    // lies below backup.
    for (fs::path folder = target.parent_path(); folder != backup; folder = folder.parent_path())
      folders.insert(folder);
  }
  for (const fs::path& folder : folders) sync_file(folder);
}

}  // namespace

// Writes beside the target and renames over it, so the target name leads to the old content or the
// whole new one, never to half a file. The sync comes before the rename so that the name does not
// lead to data still waiting to be written.
void durable_copy(const fs::path& from, const fs::path& to) {
  fs::path partial = to;
  partial += ".native-partial";
  copy_with_times(from, partial);
  sync_file(partial);
  fs::rename(partial, to);
}

json::Value install(const fs::path& stage_path, const fs::path& destination_path,
                    const fs::path& config_path, const InstallOptions& options) {
  const fs::path stage = absolute_form(stage_path);
  const fs::path destination = absolute_form(destination_path);
  const fs::path config_file = absolute_form(config_path);
  // A stage inside the program would be backed up as part of it, and a program inside the stage
  // would be installed as part of the package.
  if (inside(stage, destination) || inside(destination, stage)) {
    refuse("El paquete temporal debe estar separado del programa.");
  }
  const std::vector<fs::path> package = safe_tree(stage);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(stage / "KorvaneZivoraZ9Q", error))) {
    refuse("El paquete no contiene el programa.");
  }
  const Marker marker = installation_marker(destination);
  const std::vector<fs::path> old_program =
      fs::exists(destination, error) ? safe_tree(destination) : std::vector<fs::path>{};
  const fs::path marker_file = destination / "install-owner.ini";
  // A folder holding nothing but its marker is a first installation whose
  // installer wrote the marker first.
  const bool has_old = std::any_of(old_program.begin(), old_program.end(),
                                   [&](const fs::path& file) { return file != marker_file; });
  // With only the marker in the folder, has_old is false and this is true: the marker is still
  // checked, but no earlier configuration is demanded and no program backup is made.
  const bool marked = has_old || !old_program.empty();
  if (marked && !is_owner(marker.get("Owner", "Product"))) {
    refuse("La carpeta elegida no es una instalación reconocida de Zivora.");
  }
  if (marked) {
    const std::string marked = marker.get("Owner", "ConfigPath");
    if (marked.empty() || resolved(marked) != resolved(config_file)) {
      refuse(
          "La configuración no corresponde al marcador de esta instalación. No se cambió de "
          "identidad.");
    }
  }
  std::optional<json::Value> config;
  if (fs::is_regular_file(config_file, error)) config = app::load_config(config_file);
  if (has_old && !config)
    refuse("No se encontró la configuración anterior; no se inició otro perfil.");
  fs::path data;
  if (config) {
    // The recovery folder is made under the configuration's own folder, so a configuration inside
    // the program would put the backup into the tree being replaced.
    if (inside(fs::weakly_canonical(config_file).parent_path(),
               fs::weakly_canonical(destination))) {
      refuse("La configuración debe permanecer fuera de la carpeta del programa.");
    }
    snapshot::selected(config_file);
    data = fs::path(config->at("dataDir").get<std::string>());
    if (inside(fs::weakly_canonical(destination), data)) {
      refuse("La carpeta del programa no puede estar dentro de los datos de la mesa.");
    }
  }
  const fs::path base = config_file.parent_path() / "updates" / "native-recovery";
  // Declared at function level so that the lock is held through the copy and any rollback. Without
  // a configuration there is no data folder to lock.
  std::optional<identity::FileLockGuard> lock;
  if (config) lock.emplace(installation_lock(data / "desktop-host.lock"));
  // Seen after the lock: a run cut off while this one waited for it counts.
  refuse_unfinished(base);
  if (config) idle(*config);

  // Only a run that may go ahead leaves a recovery folder.
  fs::create_directories(base);
  const std::uintmax_t needed = total_size(package) + total_size(old_program) + kSpaceMargin;
  if (fs::space(base).available < needed) {
    refuse("Falta espacio para el paquete y su respaldo de recuperación.");
  }
  // Each run gets a folder of its own; one that already exists is refused, so no earlier backup is
  // overwritten.
  const fs::path recovery = base / uuid4_hex();
  if (!fs::create_directory(recovery)) throw OsError("La carpeta de recuperación ya existe.");
  json::Value written = json::Value::array();
  json::Value program_hashes = json::Value::object();
  json::Value candidate_hashes = json::Value::object();
  for (const fs::path& file : package) {
    candidate_hashes[fs::relative(file, stage).generic_string()] = file_digest(file);
  }
  // Captures by reference, so each call stores the names and digests gathered so far. The watcher
  // hears of a phase only after the journal holds it.
  const auto record = [&](std::string_view phase, bool verified = false) {
    json::Value journal{{"schema", "zivora.native-installation.v1"},
                        {"phase", phase},
                        {"destination", destination.string()},
                        {"config", config_file.string()},
                        {"written", written},
                        {"programHashes", program_hashes},
                        {"candidateHashes", candidate_hashes},
                        {"mediaTouched", false}};
    if (verified) journal["backupVerified"] = true;
    identity::atomic_json(recovery / "transaction.json", journal);
    if (options.watch) options.watch(phase, written.size());
  };

  record("preparing");
  const fs::path sealed = recovery / "state.protected";
  if (config) {
    snapshot::capture(config_file, sealed, true, options.protector);
    snapshot::inspect(sealed, options.protector);
  }
  if (has_old) {
    back_up(destination, old_program, recovery / "program");
    // Digests come from the live files and are then compared with the copies, so a bad backup
    // stops the run while the program is still untouched.
    for (const fs::path& file : old_program) {
      const std::string name = fs::relative(file, destination).generic_string();
      program_hashes[name] = file_digest(file);
    }
    for (const auto& [name, hash] : program_hashes.items()) {
      if (file_digest(recovery / "program" / name) != hash)
        refuse("El respaldo del programa no coincide.");
    }
  }
  record("backed-up");

  try {
    fs::create_directories(destination);
    for (const fs::path& file : package) {
      const fs::path name = fs::relative(file, stage);
      if (kProtectedNames.contains(name.filename().string())) continue;
      const fs::path target = destination / name;
      fs::create_directories(target.parent_path());
      // Name first, copy second: if the second of three copies fails, the journal lists two names
      // and both are undone, including the one cut off.
      written.push_back(name.generic_string());
      record("replacing");
      options.copy_file(file, target);
      if (sha256(read_file_bytes(file)) != sha256(read_file_bytes(target))) {
        throw InvalidValue("No coincide un archivo instalado.");
      }
    }
    // Inside the try on purpose: if this last journal cannot be written, the new files are rolled
    // back as well.
    record("program-ready", true);
  } catch (...) {
    // Past this point the old program goes back whole even when whoever
    // started this run has ended meanwhile.
    platform::keep_running_without_parent();
    const fs::path backup = recovery / "program";
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      const std::string name = it->get<std::string>();
      // A name found in the backup gets its old content back; one without a backup came with the
      // package and is removed. On a first installation that means every written name.
      if (fs::is_regular_file(fs::symlink_status(backup / name, error))) {
        durable_copy(backup / name, destination / name);
      } else if (fs::is_regular_file(fs::symlink_status(destination / name, error))) {
        fs::remove(destination / name);
      }
      fs::path partial = destination / name;
      partial += ".native-partial";
      fs::remove(partial, error);
    }
    // The journal says "rolled-back" only after files and state are back. If a step here throws,
    // it keeps its earlier phase and the next run refuses to start.
    if (config) snapshot::restore(sealed, config_file, true, options.protector);
    record("rolled-back", true);
    throw;
  }
  return json::Value{{"installed", true},
                     {"recoveryFolder", recovery.string()},
                     {"stateDirectoryRetained", true},
                     {"identityChanged", false},
                     {"mediaTouched", false},
                     {"nativeLaunchAcceptancePending", true}};
}

}  // namespace zivora::install
