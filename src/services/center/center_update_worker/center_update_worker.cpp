#include "services/center/center_update_worker/center_update_worker.h"

#include <sys/stat.h>

#include <array>
#include <iostream>
#include <thread>

#include "base/program/command_line.h"
#include "base/program/error_report.h"
#include "common/exit_request.h"
#include "common/http_client.h"
#include "contract/center_protect/center_protect.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "platform/errors.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "services/center/center_updates/center_update_launch.h"
#include "services/center/center_updates/center_updates.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/put_back.h"
#include "shared/program_install/volume_room.h"
#include "shared/update_launch/interrupted_job.h"
#include "shared/update_launch/launcher.h"
#include "shared/updates/update_files.h"

namespace zivora::center {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInvalidJob = "Trabajo del Centro inválido";
constexpr const char* kNotRecovered =
    "No se completó la actualización. Conserva el respaldo para recuperación.";
constexpr const char* kRecovered = "Se recuperó el Centro anterior.";
constexpr const char* kInstalled = "Centro actualizado correctamente";
constexpr std::size_t kHealthBody = 65536;
constexpr const char* kSaved = "saved-center-data";
// In saved-center-data: how far the job went, for a worker that takes it
// up after this one was cut off: "installer" once the installer may have
// changed the program folder, "installed" once it ended well,
// "rolling-back" once the old Center is being brought back.
constexpr const char* kProgress = "center-update-progress.json";
// The settings the backup holds beside the accounts, which stay as the new
// Center left them.
constexpr std::array<const char*, 2> kSettings = {"center.json", kCenterSettingsFile};

std::string job_text(const json::Value& job, const char* key) {
  const auto found = job.find(key);
  if (found == job.end() || !found->is_string() || found->get<std::string>().empty())
    throw updates::UpdateError(kInvalidJob);
  return found->get<std::string>();
}

std::string failed_sha256(const json::Value& job) {
  try {
    return job.at("manifest").at("payload").at("installer").at("sha256").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

// The entry and everything below it hold no link or mount point.
void refuse_links(const fs::path& entry) {
  const auto refuse = [] { throw updates::UpdateError("El perfil contiene enlaces no admitidos"); };
  if (platform::is_link_or_mount_point(entry)) refuse();
  if (!fs::is_directory(fs::symlink_status(entry))) return;
  for (auto it = fs::recursive_directory_iterator(entry); it != fs::recursive_directory_iterator();
       ++it)
    if (platform::is_link_or_mount_point(it->path())) refuse();
}

// center.json, the settings file and the accounts folder, each checked just
// before it is copied.
void back_up(const fs::path& data, const fs::path& saved) {
  if (!fs::create_directory(saved))
    throw updates::UpdateError("La copia de recuperación ya se usó para otra actualización");
  for (const char* name : {"center.json", kCenterSettingsFile, "authority"}) {
    const fs::path entry = data / name;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(entry, error))) continue;
    refuse_links(entry);
    if (fs::is_directory(fs::symlink_status(entry)))
      update_launch::copy_program(entry, saved / name);
    else
      program_install::on_volumes({{saved, fs::file_size(entry) + program_install::kJournalRoom}},
                                  "la copia de recuperación",
                                  [&] { program_install::copy_with_times(entry, saved / name); });
  }
}

// The saved settings back over the data folder's.
void restore_settings(const fs::path& saved, const fs::path& data) {
  program_install::PutBack settings;
  std::error_code error;
  for (const char* name : kSettings)
    if (fs::is_regular_file(fs::symlink_status(saved / name, error)))
      settings.files.push_back({saved / name, data / name, ""});
  program_install::put_back(settings);
}

void record_progress(const fs::path& worker, const char* step) {
  identity::atomic_json(worker / kSaved / kProgress, {{"step", step}});
}

std::string progress(const fs::path& worker) {
  return updates::read_object(worker / kSaved / kProgress).value("step", std::string());
}

// The installer with the marker's switches, in a process group of its own
// that is killed whole at the time limit.
void run_installer(const fs::path& installer, const program_install::Marker& marker,
                   const fs::path& data, const fs::path& install, int port,
                   std::chrono::milliseconds limit) {
  fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add);
  const std::vector<std::string> argv = {
      installer.string(),
      "/S",
      marker.get("Owner", "noregistry", "0") == "1" ? "/NOREGISTRY" : "/CENTERUPDATE",
      marker.get("Owner", "noshortcuts", "0") == "1" ? "/NOSHORTCUTS" : "/CENTERUPDATE",
      "/CENTERPORT=" + std::to_string(port),
      "/DATADIR=" + data.string(),
      "/D=" + install.string()};
  platform::SpawnOptions options;
  options.in = platform::Redirect::inherit();
  options.new_process_group = true;
  // What the installer starts dies with this worker too: a worker that
  // takes the job up must find nobody still writing into the program.
  options.end_group_with_us = true;
  platform::Process child = platform::Process::spawn(argv, options);
  const std::optional<int> status = child.wait_for(limit);
  // What the installer left running in its group goes with it.
  child.kill_group();
  if (!status) throw updates::UpdateError("El instalador del Centro no terminó a tiempo");
  if (*status != 0) throw updates::UpdateError("El instalador del Centro falló");
}

void stop_center(const fs::path& install, const fs::path& data, int port,
                 std::chrono::milliseconds limit) {
  const fs::path exe = install / kCenterExe;
  if (!fs::is_regular_file(fs::symlink_status(exe)))
    throw updates::UpdateError("No se pudo cerrar el Centro nuevo");
  platform::RunOptions options;
  options.cwd = install;
  const platform::RunResult result =
      platform::run({exe.string(), "--service", "center", "--stop", "--data-dir", data.string(),
                     "--port", std::to_string(port)},
                    limit, options);
  if (result.timed_out || result.exit_code != 0)
    throw updates::UpdateError("No se pudo cerrar el Centro nuevo");
}

}  // namespace

void start(const fs::path& install, const fs::path& data, int port) {
  platform::SpawnOptions options;
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::append_to(data / "updates" / "restart.log");
  options.err = options.out;
  options.cwd = install;
  platform::launch_detached(
      {(install / kCenterExe).string(), "--service", "center", "--data-dir", data.string(),
       "--port", std::to_string(port), "--no-browser", "--update-restart"},
      options);
}

void health(const fs::path& data, int port, const std::string& expected,
            const CenterWorkerLimits& limits) {
  const json::Value saved = updates::read_json(data / "center.json");
  const std::string sealed = saved.at("control").get<std::string>();
  const std::string token =
      limits.protect ? limits.protect(sealed, true) : center_protect::protect(sealed, true);
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/updates";
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = limits.health_timeout;
  request.max_response_bytes = kHealthBody;
  for (int attempt = 0; attempt < limits.health_tries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(limits.health_pause);
    try {
      const http::ClientResponse answer = http::fetch(request);
      if (answer.status != 200) continue;
      const json::Value body = json::parse_strict(answer.body);
      if (body.is_object() && body.value("version", json::Value()) == expected &&
          body.value("product", json::Value()) == updates::kCenterProduct)
        return;
    } catch (const http::TransportError&) {
    } catch (const InvalidValue&) {
    }
  }
  throw updates::UpdateError("El Centro actualizado no pudo iniciar");
}

namespace {

// The job file, checked before anything is touched (steps 1 to 4).
struct CenterJob {
  json::Value record;
  fs::path data;
  fs::path install;
  fs::path worker;  // the recovery copy holding the job
  fs::path updates_dir;
  fs::path status_file;
  int port = 0;
  program_install::Marker marker;
};

CenterJob checked_job(const fs::path& job_path, const updates::UpdateProfile& profile) {
  CenterJob job;
  job.record = updates::read_job_file(job_path, "el trabajo de actualización del Centro");
  updates::check_job([&] {
    job.data = program_install::resolved(job_text(job.record, "dataDir"));
    program::set_error_log_folder(job.data);
    job.install = program_install::resolved(job_text(job.record, "installDir"));
    job.worker = program_install::resolved(fs::absolute(job_path).parent_path());
    job.updates_dir = job.data / "updates";
    if (job.record.value("product", json::Value()) != updates::kCenterProduct ||
        !program_install::inside(job.worker,
                                 program_install::resolved(job.updates_dir / "recovery")) ||
        job.install == job.worker)
      throw updates::UpdateError(kInvalidJob);
    const json::Value port_value = job.record.value("port", json::Value());
    if (!port_value.is_number_integer()) throw updates::UpdateError(kInvalidJob);
    job.port = port_value.get<int>();
    job.marker = owned(job.install, job.data, job.port, profile);
  });
  job.status_file = job.updates_dir / "status.json";
  return job;
}

// The old program and settings back and the old Center checked. A Center
// left by a worker cut off is stopped only when one answers: with no
// Center to stop, a torn or missing new executable cannot hold the old one
// back.
void bring_back(const CenterJob& job, const CenterWorkerLimits& limits, bool stop_always) {
  record_progress(job.worker, "rolling-back");
  if (stop_always || platform::loopback_port_answers(static_cast<std::uint16_t>(job.port), 1s))
    stop_center(job.install, job.data, job.port, limits.stop);
  { const auto ended = identity::file_lock(job.data / "center.lock", limits.center_lock_again); }
  // The old program folder exactly: what the new installer added goes.
  program_install::restore_copy(job.worker, job.install, {kCenterJob, kSaved}, kCenterExe);
  restore_settings(job.worker / kSaved, job.data);
  start(job.install, job.data, job.port);
  const updates::UpdateProfile& profile =
      limits.profile ? *limits.profile : updates::build_profile();
  health(job.data, job.port, updates::program_version(profile), limits);
}

void withdraw(const CenterJob& job) {
  std::error_code ignored;
  fs::remove(job.updates_dir / "installing.json", ignored);
}

// The job's end as an error: `message` in the status, beside the recovery
// folder that holds what the worker kept. A status that cannot be written
// is logged: it must not change how the job ends.
void report_error(const CenterJob& job, const char* message) {
  updates::merge_status_logged(
      job.status_file,
      {{"phase", "error"}, {"message", message}, {"recoveryFolder", job.worker.string()}});
}

// Tries of the status of a new Center that passed its check.
constexpr int kInstalledStatusTries = 3;

// The new Center passed its check and runs; nothing from here undoes it.
// The request is withdrawn only once the status says so, else the next
// start takes the job up again and reports it then.
void report_installed(const CenterJob& job, const std::string& version) {
  if (updates::merge_status_logged(
          job.status_file,
          {{"phase", "current"}, {"installedVersion", version}, {"message", kInstalled}},
          kInstalledStatusTries))
    withdraw(job);
}

// The old Center back (bring_back), the failed installer named and the end
// reported; the request is withdrawn once nothing of it is left to undo,
// after the status says why (a cut between them leaves the request to the
// next start, which takes the job up and says it then). False when the old
// Center could not be put back.
bool roll_back(const CenterJob& job, const CenterWorkerLimits& limits, bool stop_always) {
  bool recovered = false;
  try {
    bring_back(job, limits, stop_always);
    recovered = true;
  } catch (const std::exception& error) {
    std::cerr << "No se recuperó el Centro anterior: " << error.what() << std::endl;
  }
  updates::merge_status_logged(job.status_file,
                               {{"failedInstallerSha256", failed_sha256(job.record)}});
  report_error(job, recovered ? kRecovered : kNotRecovered);
  if (recovered) withdraw(job);
  return recovered;
}

}  // namespace

void run(const fs::path& job_path, const CenterWorkerLimits& limits) {
  const updates::UpdateProfile& profile =
      limits.profile ? *limits.profile : updates::build_profile();
  const CenterJob job = checked_job(job_path, profile);
  const auto worker_lock = identity::file_lock(job.updates_dir / "worker.lock");
  const updates::OwnWorkerRecord record(job.updates_dir, kCenterExe);

  bool attempted = false;
  std::string version;
  try {
    const auto [installer, payload] = validate(job.data, job.record, profile);
    { const auto ended = identity::file_lock(job.data / "center.lock", limits.center_lock); }
    if (platform::loopback_port_answers(static_cast<std::uint16_t>(job.port), 5s))
      throw updates::UpdateError("El Centro sigue abierto");
    back_up(job.data, job.worker / kSaved);
    attempted = true;
    record_progress(job.worker, "installer");
    run_installer(installer, job.marker, job.data, job.install, job.port, limits.installer);
    record_progress(job.worker, "installed");
    version = payload.at("version").get<std::string>();
    start(job.install, job.data, job.port);
    health(job.data, job.port, version, limits);
  } catch (const std::exception& error) {
    std::cerr << "La actualización del Centro falló: " << error.what() << std::endl;
    if (attempted) {
      roll_back(job, limits, true);
    } else {
      report_error(job, kNotRecovered);
      withdraw(job);
    }
    throw;
  }
  report_installed(job, version);
}

void resume(const fs::path& job_path, const CenterWorkerLimits& limits) {
  const updates::UpdateProfile& profile =
      limits.profile ? *limits.profile : updates::build_profile();
  const CenterJob job = checked_job(job_path, profile);
  const auto worker_lock = identity::file_lock(job.updates_dir / "worker.lock");
  const updates::OwnWorkerRecord record(job.updates_dir, kCenterExe);
  const std::string step = progress(job.worker);
  if (step.empty()) {
    // Cut off before its installer: nothing of the Center changed.
    report_error(job, updates::kUpdateNotCompleted);
    withdraw(job);
    return;
  }
  // The Center the start that took the job up may still be ending, or the
  // one the cut-off worker started for its check.
  { const auto ended = identity::file_lock(job.data / "center.lock", limits.center_lock); }
  if (step == "installed") {
    const std::string version = update_launch::payload_version(job.record);
    bool passed = false;
    try {
      start(job.install, job.data, job.port);
      health(job.data, job.port, version, limits);
      passed = true;
    } catch (const std::exception& error) {
      std::cerr << "El Centro nuevo no pasó su comprobación: " << error.what() << std::endl;
    }
    if (passed) return report_installed(job, version);
  }
  const bool recovered = roll_back(job, limits, false);
  if (!recovered) throw updates::UpdateError(kNotRecovered);
}

void update_worker_main() {
  static constexpr std::array<program::LongOption, 2> kOptions = {{{"--job"}, {"--resume", false}}};
  static constexpr const char* kUsage =
      "usage: KorvaneZivoraCenter --service center-update [-h] --job JOB [--resume]";
  static constexpr const char* kHelp =
      "\n\noptions:\n  -h, --help       show this help message and exit\n  --job JOB\n"
      "  --resume\n";
  std::map<std::string, std::string> values =
      program::parse_long_options(program::command_line(), kOptions, kUsage, kHelp);
  program::require_options(values, {"--job"});
  if (values.contains("--resume"))
    resume(values["--job"]);
  else
    run(values["--job"]);
}

}  // namespace zivora::center
