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
#include "shared/update_launch/launcher.h"
#include "shared/updates/update_files.h"

namespace zivora::center {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInvalidJob = "Trabajo del Centro inválido";
constexpr const char* kNotRecovered =
    "No se completó la actualización. Conserva el respaldo para recuperación.";
constexpr std::size_t kHealthBody = 65536;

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
      program_install::copy_with_times(entry, saved / name);
  }
}

// Every file below `from` whose first name below it is not in `skipped`,
// onto the same place below `to`, with its times and mode bits.
void copy_files(const fs::path& from, const fs::path& to,
                std::initializer_list<const char*> skipped) {
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(from);
    const std::string first = relative.begin()->string();
    bool skip = false;
    for (const char* name : skipped) skip = skip || first == name;
    if (skip) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(it->symlink_status())) continue;
    fs::create_directories((to / relative).parent_path());
    program_install::copy_with_times(it->path(), to / relative);
  }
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

void report(const fs::path& status_file, const json::Value& fields) {
  json::Value status = updates::read_object(status_file);
  for (const auto& [key, value] : fields.items()) status[key] = value;
  identity::atomic_json(status_file, status);
}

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

void run(const fs::path& job_path, const CenterWorkerLimits& limits) {
  const updates::UpdateProfile& profile =
      limits.profile ? *limits.profile : updates::build_profile();
  const json::Value job = updates::read_object(job_path);
  const fs::path data = program_install::resolved(job_text(job, "dataDir"));
  program::set_error_log_folder(data);
  const fs::path install = program_install::resolved(job_text(job, "installDir"));
  const fs::path worker = program_install::resolved(fs::absolute(job_path).parent_path());
  const fs::path updates_dir = data / "updates";
  if (job.value("product", json::Value()) != updates::kCenterProduct ||
      !program_install::inside(worker, program_install::resolved(updates_dir / "recovery")) ||
      install == worker)
    throw updates::UpdateError(kInvalidJob);
  const json::Value port_value = job.value("port", json::Value());
  if (!port_value.is_number_integer()) throw updates::UpdateError(kInvalidJob);
  const int port = port_value.get<int>();
  const program_install::Marker marker = owned(install, data, port, profile);
  const fs::path status_file = updates_dir / "status.json";
  const auto worker_lock = identity::file_lock(updates_dir / "worker.lock");

  bool attempted = false;
  try {
    const auto [installer, payload] = validate(data, job, profile);
    { const auto ended = identity::file_lock(data / "center.lock", limits.center_lock); }
    if (platform::loopback_port_answers(static_cast<std::uint16_t>(port), 5s))
      throw updates::UpdateError("El Centro sigue abierto");
    back_up(data, worker / "saved-center-data");
    attempted = true;
    run_installer(installer, marker, data, install, port, limits.installer);
    const std::string version = payload.at("version").get<std::string>();
    start(install, data, port);
    health(data, port, version, limits);
    std::error_code missing;
    fs::remove(updates_dir / "installing.json", missing);
    if (missing) throw fs::filesystem_error("remove", updates_dir / "installing.json", missing);
    report(status_file, {{"phase", "current"},
                         {"installedVersion", version},
                         {"message", "Centro actualizado correctamente"}});
  } catch (const std::exception& error) {
    std::cerr << "La actualización del Centro falló: " << error.what() << std::endl;
    bool recovered = false;
    if (attempted) {
      try {
        stop_center(install, data, port, limits.stop);
        { const auto ended = identity::file_lock(data / "center.lock", limits.center_lock_again); }
        copy_files(worker, install, {kCenterJob, "saved-center-data"});
        copy_files(worker / "saved-center-data", data, {"authority"});
        start(install, data, port);
        health(data, port, updates::program_version(profile), limits);
        recovered = true;
      } catch (const std::exception& again) {
        std::cerr << "No se recuperó el Centro anterior: " << again.what() << std::endl;
      }
      report(status_file, {{"failedInstallerSha256", failed_sha256(job)}});
    }
    if (recovered || !attempted) {
      std::error_code ignored;
      fs::remove(updates_dir / "installing.json", ignored);
    }
    report(status_file, {{"phase", "error"},
                         {"message", recovered ? "Se recuperó el Centro anterior." : kNotRecovered},
                         {"recoveryFolder", worker.string()}});
    throw;
  }
}

void update_worker_main() {
  static constexpr std::array<program::LongOption, 1> kOptions = {{{"--job"}}};
  static constexpr const char* kUsage =
      "usage: KorvaneZivoraCenter --service center-update [-h] --job JOB";
  static constexpr const char* kHelp =
      "\n\noptions:\n  -h, --help       show this help message and exit\n  --job JOB\n";
  std::map<std::string, std::string> values =
      program::parse_long_options(program::command_line(), kOptions, kUsage, kHelp);
  if (!values.contains("--job") || values["--job"].empty()) {
    std::cerr << kUsage
              << "\nKorvaneZivoraCenter: error: the following arguments are required: --job"
              << std::endl;
    throw ExitRequest::with_status(2);
  }
  run(values["--job"]);
}

}  // namespace zivora::center
