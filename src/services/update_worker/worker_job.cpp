#include "services/update_worker/worker_job.h"

#include <array>
#include <cmath>
#include <iostream>
#include <map>
#include <span>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/clock.h"
#include "common/exit_request.h"
#include "common/file_bytes.h"
#include "common/sqlite.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "contract/snapshot/state_snapshot.h"
#include "platform/errors.h"
#include "platform/kiosk_windows.h"
#include "platform/process.h"
#include "services/update_worker/interrupted_update.h"
#include "shared/host_control/kiosk_browser.h"
#include "shared/host_control/stop_service.h"
#include "shared/program_install/preconditions.h"
#include "shared/program_install/put_back.h"
#include "shared/program_install/recovery_journals.h"
#include "shared/program_install/volume_room.h"
#include "shared/update_launch/launcher.h"
#include "shared/updates/installer_package.h"
#include "shared/updates/update_files.h"
#include "shared/updates/update_profile.h"

namespace zivora::update_worker {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRecovered = "La actualización falló. Se recuperó la versión anterior.";
constexpr const char* kNotRecovered =
    "La actualización falló; revisa el respaldo local antes de reanudar.";
constexpr std::string_view kInterrupted = "Existe una instalación interrumpida.";
// In saved-data once the worker began to undo the new version.
constexpr const char* kRollingBack = "rolling-back.json";

// Tries to reopen the desktop; a failure is logged: the table runs
// without it, and the job ends as it would have.
void start_desktop(const fs::path& install, const fs::path& config_path) {
  platform::SpawnOptions options;
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::null();
  options.err = platform::Redirect::null();
  options.cwd = install;
  try {
    platform::launch_detached({(install / updates::kProgramName).string(), "--service", "desktop",
                               "--config", config_path.string()},
                              options);
  } catch (const std::exception& error) {
    std::cerr << "No se pudo abrir el escritorio: " << error.what() << std::endl;
  }
}

// A status write whose failure is only logged: a full disk under
// status.json must not change how the job ends.
void tell(const fs::path& directory, const json::Value& fields) {
  updates::merge_status_logged(directory / "status.json", fields);
}

// Tries of the status of a new version that passed its check.
constexpr int kInstalledStatusTries = 3;

// The new version passed its check and runs; nothing from here undoes it.
// The request is withdrawn only once the status says so, else the next
// start takes the job up again and writes it then.
void tell_installed(const fs::path& directory, const std::string& version) {
  if (updates::merge_status_logged(directory / "status.json",
                                   {{"phase", "current"},
                                    {"message", "Actualización instalada correctamente"},
                                    {"installedVersion", version}},
                                   kInstalledStatusTries))
    remove_quietly(directory / "installing.json");
}

// One run of the package's install-native, its output passed on to ours
// (worker.log).
platform::RunResult install_native(const fs::path& package, const std::vector<std::string>& options,
                                   Clock::time_point deadline) {
  std::vector<std::string> argv = {(package / updates::kProgramName).string(), "--service",
                                   "install-native"};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0))
    throw updates::UpdateError("El instalador no terminó en el tiempo previsto");
  platform::RunOptions run_options;
  run_options.cwd = package;
  // run() ties the installer to this thread: a worker cut off leaves no
  // installer working on unseen, and the next start puts the previous
  // program back from the installer's journal.
  platform::RunResult result = platform::run(argv, left, run_options);
  std::cout << result.stdout_text << std::flush;
  std::cerr << result.stderr_tail << std::flush;
  if (result.timed_out)
    throw updates::UpdateError("El instalador no terminó en el tiempo previsto");
  return result;
}

// The installer step: the stamped package unpacked beside the saved state
// and installed into the program folder by its own install-native.
void run_installer(const fs::path& installer, const fs::path& saved, const fs::path& install,
                   const fs::path& config_path, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const fs::path package = saved / "package";
  // The package unpacked is about as big as the program it replaces.
  program_install::on_volumes({{package, update_launch::program_size(install)}},
                              "desempaquetar la actualización",
                              [&] { updates::extract_package(installer, package); });
  const std::vector<std::string> job = {"--stage",        package.string(), "--install-dir",
                                        install.string(), "--config",       config_path.string()};
  platform::RunResult result = install_native(package, job, deadline);
  if (result.exit_code != 0 && result.stderr_tail.find(kInterrupted) != std::string::npos) {
    // An earlier native installation was cut off: put its program back
    // first, then install once more.
    install_native(
        package,
        {"--restore-latest", "--install-dir", install.string(), "--config", config_path.string()},
        deadline);
    result = install_native(package, job, deadline);
  }
  if (result.exit_code != 0)
    throw updates::UpdateError("El instalador no pudo completar la actualización (código " +
                               std::to_string(result.exit_code) + ")");
}

// The previous program and state, whatever the new version and a cut-off
// recovery left: the program folder made the recovery copy again (but its
// saved state and job), the saved state restored, and the installer's
// journal marked rolled back, since it no longer tells what the program
// folder holds. Each step may run again.
void bring_back(const fs::path& recovery, const fs::path& install, const fs::path& config_path) {
  const fs::path saved = recovery / "saved-data";
  auto journal = program_install::journal_of_stage(config_path, saved / "package");
  program_install::restore_copy(recovery, install, {"saved-data", "update-job.json"},
                                updates::kProgramName);
  program_install::on_volumes({{config_path, program_install::kJournalRoom}},
                              "recuperar la versión anterior", [&] {
                                snapshot::restore(saved / "state.protected", config_path, true);
                                if (journal) program_install::mark_rolled_back(*journal);
                              });
}

void recover(const fs::path& recovery, const fs::path& install, const fs::path& config_path,
             const JobTimings& timings) {
  // From here the new version is being undone, also by a worker taking the
  // job up again after this one was cut off.
  identity::atomic_json(recovery / "saved-data" / kRollingBack, {{"startedAt", unix_now()}});
  platform::RunOptions in_folder;
  in_folder.cwd = install;
  const platform::RunResult stop =
      platform::run({(install / updates::kProgramName).string(), "--service", "stop", "--config",
                     config_path.string()},
                    timings.stop, in_folder);
  if (stop.timed_out || stop.exit_code != 0)
    throw updates::UpdateError(
        "El servicio nuevo no pudo cerrarse; se conserva el respaldo para recuperación manual");
  bring_back(recovery, install, config_path);
  start_host(install, config_path, updates::program_version(), timings.host_check);
}

// What the job file says, checked before anything is touched.
struct CheckedJob {
  json::Value config;
  fs::path directory;  // the updates folder
  json::Value record;  // the job file
  fs::path install;    // the installation folder, resolved
  fs::path recovery;   // the recovery copy holding the job file, resolved
};

CheckedJob checked_job(const fs::path& config_path, const fs::path& job_path) {
  CheckedJob job;
  job.config = program::load_config(config_path);
  job.directory = updates::update_directory(job.config);
  job.record = updates::read_job_file(job_path, "el trabajo de actualización");
  updates::check_job([&] {
    const auto install_dir = job.record.find("installDir");
    if (install_dir == job.record.end() || !install_dir->is_string() ||
        install_dir->get<std::string>().empty()) {
      throw updates::UpdateError("Carpeta de actualización inválida");
    }
    job.install = program_install::resolved(install_dir->get<std::string>());
    job.recovery = program_install::resolved(job_path.parent_path());
    const fs::path recoveries = program_install::resolved(job.directory / "recovery");
    if (job.recovery == recoveries || !program_install::inside(job.recovery, recoveries) ||
        job.recovery == job.install) {
      throw updates::UpdateError("Carpeta de actualización inválida");
    }
    update_launch::owned_installation(job.install, config_path);
  });
  return job;
}

std::string failed_sha256(const json::Value& job) {
  try {
    return job.at("manifest").at("payload").at("installer").at("sha256").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

std::string error_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const updates::UpdateError&) {
    return "UpdateError";
  } catch (const identity::IdentityError&) {
    return "IdentityError";
  } catch (const sqlite::Error&) {
    return "DatabaseError";
  } catch (const InvalidValue&) {
    return "InvalidValue";
  } catch (const fs::filesystem_error&) {
    return "OSError";
  } catch (const std::system_error&) {
    return "OSError";
  } catch (const OsError&) {
    return "OSError";
  } catch (...) {
    return "Exception";
  }
}

std::map<std::string, std::string> options(std::span<const program::LongOption> known,
                                           const char* usage, const char* help,
                                           std::initializer_list<std::string_view> required) {
  std::map<std::string, std::string> values =
      program::parse_long_options(program::command_line(), known, usage, help);
  program::require_options(values, required);
  return values;
}

}  // namespace

JobTimings::JobTimings()
    : host_lock(host_control::kStopPollBudget),
      // The stop service waits out the table's orderly stop and then the
      // host's lock.
      stop(host_control::kStopPollBudget + std::chrono::seconds(45)) {}

void write_status(const fs::path& directory, const json::Value& fields) {
  updates::merge_status(directory / "status.json", fields);
}

void run_job(const fs::path& config_path, const fs::path& job_path, const JobTimings& timings) {
  const CheckedJob checked = checked_job(config_path, job_path);
  const json::Value& config = checked.config;
  const fs::path& directory = checked.directory;
  const json::Value& job = checked.record;
  const fs::path& install = checked.install;
  const fs::path& recovery = checked.recovery;

  bool attempted = false;
  std::string version;
  try {
    const auto [installer, payload] = update_launch::validate_ticket(config, job);
    update_launch::check_installer(installer, payload);
    wait_for_host(config, timings.host_lock);
    host_control::close_window(config);
    const fs::path saved = recovery / "saved-data";
    if (!fs::create_directory(saved))
      throw updates::UpdateError("La copia de recuperación ya se usó para otra actualización");
    const fs::path state = saved / "state.protected";
    program_install::on_volumes({{state, program_install::kJournalRoom}},
                                "guardar el estado de la mesa", [&] {
                                  snapshot::capture(config_path, state, true);
                                  // Capture takes what a restore would refuse;
                                  // learn it now, while nothing has changed.
                                  snapshot::inspect(state);
                                });
    write_status(directory, {{"phase", "installing"},
                             {"message", "Instalando la nueva versión…"},
                             {"recoveryFolder", recovery.string()}});
    attempted = true;
    run_installer(installer, saved, install, config_path, timings.installer);
    version = payload.at("version").get<std::string>();
    start_host(install, config_path, version, timings.host_check);
  } catch (const ExitRequest&) {
    throw;
  } catch (const std::exception& error) {
    std::cerr << "La actualización falló: " << error.what() << std::endl;
    bool recovered = false;
    if (!attempted) {
      try {
        start_host(install, config_path, updates::program_version(), timings.host_check);
        recovered = true;
      } catch (const std::exception& again) {
        std::cerr << "No volvió la versión actual: " << again.what() << std::endl;
      }
    } else {
      try {
        recover(recovery, install, config_path, timings);
        recovered = true;
      } catch (const std::exception& again) {
        std::cerr << "No se pudo recuperar la versión anterior: " << again.what() << std::endl;
      }
    }
    if (attempted) tell(directory, {{"failedInstallerSha256", failed_sha256(job)}});
    tell(directory, {{"phase", "error"},
                     {"message", recovered ? kRecovered : kNotRecovered},
                     {"recoveryFolder", recovery.string()}});
    // Withdrawn only once the status says why: a cut before it leaves the
    // request to the next start, which takes the job up and says it then.
    if (recovered) {
      remove_quietly(directory / "installing.json");
      start_desktop(install, config_path);
    }
    throw;
  }
  tell_installed(directory, version);
  start_desktop(install, config_path);
}

void resume_job(const fs::path& config_path, const fs::path& job_path, const JobTimings& timings) {
  const CheckedJob job = checked_job(config_path, job_path);
  const fs::path saved = job.recovery / "saved-data";
  bool rolled_back = fs::exists(saved / kRollingBack);
  bool recovered = false;
  std::exception_ptr failure;
  try {
    const auto journal = program_install::journal_of_stage(config_path, saved / "package");
    const bool installer_done = journal && journal->phase() == "program-ready";
    if (!rolled_back && installer_done && program_install::holds_its_files(*journal)) {
      const std::string version = update_launch::payload_version(job.record);
      bool passed = false;
      try {
        start_host(job.install, config_path, version, timings.host_check);
        passed = true;
      } catch (const ExitRequest&) {
        throw;
      } catch (const std::exception& error) {
        std::cerr << "La versión nueva no pasó su comprobación: " << error.what() << std::endl;
        rolled_back = true;
      }
      if (passed) {
        tell_installed(job.directory, version);
        return;
      }
    }
    if (rolled_back) {
      recover(job.recovery, job.install, config_path, timings);
    } else {
      // The installer never finished (its journal was put back at the start
      // that called this job) or another installation replaced its files
      // since: nothing of this job is left to undo.
      start_host(job.install, config_path, installer_done ? "" : updates::program_version(),
                 timings.host_check);
    }
    recovered = true;
  } catch (const ExitRequest&) {
    throw;
  } catch (const std::exception& error) {
    std::cerr << "No se pudo terminar la actualización interrumpida: " << error.what() << std::endl;
    failure = std::current_exception();
  }
  if (rolled_back) tell(job.directory, {{"failedInstallerSha256", failed_sha256(job.record)}});
  tell(job.directory, {{"phase", "error"},
                       {"message", !recovered    ? kNotRecovered
                                   : rolled_back ? kRecovered
                                                 : kUpdateNotCompleted},
                       {"recoveryFolder", job.recovery.string()}});
  // Withdrawn once the status says why, as in run_job.
  if (recovered) {
    remove_quietly(job.directory / "request.json");
    remove_quietly(job.directory / "installing.json");
  }
  if (failure) std::rethrow_exception(failure);
}

void main() {
  static constexpr std::array<program::LongOption, 3> kOptions = {
      {{"--config"}, {"--job"}, {"--resume", false}}};
  static constexpr const char* kUsage =
      "usage: KorvaneZivoraZ9Q --service update [-h] --config CONFIG --job JOB [--resume]";
  static constexpr const char* kHelp =
      "\n\noptions:\n  -h, --help       show this help message and exit\n"
      "  --config CONFIG\n  --job JOB\n  --resume\n";
  auto values = options(kOptions, kUsage, kHelp, {"--config", "--job"});
  const fs::path config_path = program_install::resolved(values["--config"]);
  const fs::path job_path = program_install::resolved(values["--job"]);
  const fs::path directory = updates::update_directory(program::load_config(config_path));
  const auto lock = identity::file_lock(directory / "worker.lock");
  const updates::OwnWorkerRecord record(directory, updates::kProgramName);
  if (values.contains("--resume"))
    resume_job(config_path, job_path);
  else
    run_job(config_path, job_path);
}

void check_installation(const fs::path& config_path, std::chrono::duration<double> host_lock) {
  const json::Value config = program::load_config(config_path);
  const fs::path directory = updates::update_directory(config);
  const double start = monotonic_now();
  const auto seconds = [&] { return std::round((monotonic_now() - start) * 1000) / 1000; };
  try {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(directory / "installing.json", error)))
      throw updates::UpdateError("No existe una actualización autorizada pendiente");
    wait_for_host(config, host_lock);
  } catch (...) {
    identity::atomic_json(directory / "installer-check.json",
                          {{"passed", false},
                           {"version", updates::program_version()},
                           {"seconds", seconds()},
                           {"errorType", error_kind(std::current_exception())}});
    // The check's own answers (nothing pending, the table still open, the
    // host still holding its lock) are its "no", in one line; any other
    // failure is the check's own.
    try {
      throw;
    } catch (const updates::UpdateError& refused) {
      throw ExitRequest::refusal(refused.what());
    } catch (const identity::IdentityError& busy) {
      throw ExitRequest::refusal(busy.what());
    }
  }
  identity::atomic_json(
      directory / "installer-check.json",
      {{"passed", true}, {"version", updates::program_version()}, {"seconds", seconds()}});
}

void check_main() {
  static constexpr std::array<program::LongOption, 1> kOptions = {{{"--config"}}};
  static constexpr const char* kUsage =
      "usage: KorvaneZivoraZ9Q --service check-update [-h] --config CONFIG";
  static constexpr const char* kHelp =
      "\n\noptions:\n  -h, --help       show this help message and exit\n"
      "  --config CONFIG\n";
  auto values = options(kOptions, kUsage, kHelp, {"--config"});
  check_installation(values["--config"]);
}

}  // namespace zivora::update_worker
