#include "services/desktop/host_supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "base/program/error_report.h"
#include "base/program/program_paths.h"
#include "common/config_flags.h"
#include "common/port_in_use.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "platform/port_probe.h"
#include "platform/process_job.h"
#include "services/desktop/first_run.h"
#include "services/desktop/window_control.h"
#include "shared/host_control/local_request.h"
#include "shared/supervisor/host_hook.h"
#include "shared/updates/update_fetch.h"
#include "shared/updates/update_files.h"

namespace zivora::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPass = 500ms;
constexpr auto kPortProbe = 300ms;
constexpr auto kShutdownCall = 3s;
constexpr auto kRestartWindow = 60s;
constexpr std::size_t kRestartLimit = 3;
constexpr std::string_view kOutboxWorker = "support-watch";
constexpr const char* kHostRunning = "El supervisor de esta mesa ya está en marcha";

struct Child {
  std::string service;
  fs::path log;
  platform::Process process;
  std::unique_ptr<platform::ProcessJob> job;
  std::deque<Clock::time_point> restarts;  // the last 60 s of restarts
  // Ended by the host for a configuration change: started again unrecorded.
  bool ended_by_host = false;
};

// A table server that runs but refuses connections has not opened its port
// yet, or has closed it as the last step of its own stop: it holds no
// recording.
bool refused(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system != nullptr && system->code() == std::errc::connection_refused;
}

std::int64_t modification_time(const fs::path& path) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             fs::last_write_time(path).time_since_epoch())
      .count();
}

}  // namespace

void check_ports_free(const json::Value& config) {
  for (const std::uint16_t port : {table_port(config), replay_port(config), gateway_port(config)}) {
    if (port > 0 && platform::loopback_port_answers(port, kPortProbe)) throw PortInUse(port);
  }
}

bool hand_over_update(const json::Value& config, const fs::path& config_path,
                      const UpdateLauncher& launch_update) {
  const fs::path updates = updates::update_directory(config);
  if (!fs::exists(updates / "request.json")) return false;
  try {
    launch_update(config_path);
    return true;
  } catch (const std::exception&) {
    const std::string report = program::describe_current_exception();
    const json::Value details = updates::failure_details(std::current_exception(), "prepare");
    std::error_code ignored;
    fs::create_directories(updates, ignored);
    {
      std::ofstream log(updates / "prepare.log", std::ios::binary | std::ios::app);
      log << report << "\n";
    }
    // The status first: a cut between the two leaves the request to this
    // host's next pass or the next start, never one withdrawn with no word.
    json::Value status = updates::read_object(updates / "status.json");
    status["phase"] = "error";
    for (const auto& [key, value] : details.items()) status[key] = value;
    try {
      identity::atomic_json(updates / "status.json", status);
    } catch (const std::exception& error) {
      std::cerr << "No se pudo registrar la actualización fallida: " << error.what() << std::endl;
    }
    fs::remove(updates / "request.json", ignored);
    fs::remove(updates / "installing.json", ignored);
    return false;
  }
}

namespace {

class Supervisor {
 public:
  Supervisor(fs::path config_path, json::Value config, const std::vector<std::string>& services,
             const UpdateLauncher& launch_update)
      : config_path_(std::move(config_path)),
        config_(std::move(config)),
        launch_update_(launch_update) {
    const fs::path data = host_control::data_folder(config_);
    stop_file_ = data / "desktop-stop.json";
    result_file_ = data / host_control::kStopResultFile;
    for (const char* service : kSupervisedServices) {
      if (std::find(services.begin(), services.end(), service) == services.end()) continue;
      children_.push_back(
          {service, data / ("desktop-" + std::string(service) + ".log"), {}, {}, {}});
    }
  }

  void run(WindowControl& control, std::optional<supervisor::SidecarHandle>& sidecar) {
    sidecar_ = &sidecar;
    std::exception_ptr failure;
    try {
      seen_ = modification_time(config_path_);
      for (Child& child : children_) start(child);
      loop();
    } catch (...) {
      failure = std::current_exception();
    }
    shut_down(control);
    if (failure) std::rethrow_exception(failure);
  }

 private:
  void start(Child& child) {
    child.job = std::make_unique<platform::ProcessJob>();
    platform::SpawnOptions options;
    options.in = platform::Redirect::null();
    options.env_overrides = {{host_control::kReplayStarter, std::to_string(::getpid())}};
    options.out = platform::Redirect::append_to(child.log);
    options.err = platform::Redirect::append_to(child.log);
    options.cwd = program::ROOT();
    options.new_process_group = true;
    child.process =
        platform::Process::spawn(host_control::entry(child.service, config_path_), options);
    child.job->add(child.process);
  }

  void loop() {
    while (true) {
      if (fs::exists(stop_file_)) return;
      if (hand_over_update(config_, config_path_, launch_update_)) return;
      check_configuration();
      check_children();
      std::this_thread::sleep_for(kPass);
    }
  }

  void check_configuration() {
    const std::int64_t now = modification_time(config_path_);
    if (now == seen_) return;
    seen_ = now;
    json::Value fresh = program::load_config(config_path_);
    if (host_control::signature(fresh) != host_control::signature(config_)) {
      for (Child& child : children_) {
        if (child.service != "replay" && child.service != "gateway") continue;
        child.ended_by_host = true;
        child.job->close();
      }
    }
    config_ = std::move(fresh);
  }

  void check_children() {
    // Every member of every job descends from the host, their reaper.
    const auto table = platform::process_tree(::getpid());
    std::vector<int> leaders;
    for (Child& child : children_) {
      child.job->note(table);
      leaders.push_back(child.process.pid());
    }
    // The sidecar's own Process reaps it.
    if (*sidecar_) leaders.push_back((*sidecar_)->process.pid());
    platform::reap_adopted(table, leaders);
    for (Child& child : children_) {
      if (child.process.running()) continue;
      note_end(child);
      if (!child.ended_by_host) {
        const auto now = Clock::now();
        while (!child.restarts.empty() && now - child.restarts.front() >= kRestartWindow)
          child.restarts.pop_front();
        if (child.restarts.size() >= kRestartLimit)
          throw std::runtime_error("El servicio " + child.service +
                                   " no puede iniciar; revisa su registro");
        child.restarts.push_back(now);
      }
      child.ended_by_host = false;
      child.job->close();
      start(child);
    }
  }

  // The host's line in the child's log for each end it sees, so that an end
  // the child could not write itself (a kill, a crash) is on record too.
  static void note_end(Child& child) {
    const std::optional<int> status = child.process.wait_for(std::chrono::milliseconds(0));
    const std::string cause = child.ended_by_host ? "detenido por un cambio de configuración"
                              : !status           ? "terminado"
                              : *status < 0 ? "terminado por la señal " + std::to_string(-*status)
                                            : "terminado con el estado " + std::to_string(*status);
    std::ofstream log(child.log, std::ios::binary | std::ios::app);
    log << "Supervisor: " << child.service << " " << cause << "\n";
  }

  void shut_down(WindowControl& control) {
    // The outbox worker goes first: nothing waits for it, and a snapshot it
    // read while the table stops in order (exports may take minutes) would
    // look stale and turn the stop into an automatic report.
    for (Child& child : children_) {
      if (child.service == kOutboxWorker && child.job) child.job->close();
    }
    control.close();
    const std::optional<std::string> unclosed = stop_table();
    supervisor::close(*sidecar_);
    for (Child& child : children_) {
      if (child.job) child.job->close();
    }
    children_.clear();
    record_stop(unclosed);
    std::error_code error;
    fs::remove(stop_file_, error);
  }

  // Asks the table server to close its recordings and end, and waits for
  // its end: nullopt once it ended on its own without an error, or held no
  // recording, else why it did not. The recorder that is still running after
  // this is ended with its job, cutting whatever it records.
  std::optional<std::string> stop_table() {
    const auto recorder = std::find_if(children_.begin(), children_.end(), [](Child& child) {
      return child.service == "recorder" && child.process.pid() > 0;
    });
    try {
      host_control::request(config_, "/api/v1/desktop/shutdown", json::Value::object(),
                            kShutdownCall);
    } catch (const std::exception& error) {
      std::cerr << "Cierre ordenado no aceptado: " << error.what() << std::endl;
      if (recorder == children_.end() || (recorder->process.running() && refused(error)))
        return std::nullopt;
      return std::string("El servidor de la mesa no aceptó el cierre ordenado: ") + error.what();
    }
    if (recorder == children_.end()) return std::nullopt;
    const std::optional<int> status = recorder->process.wait_for(host_control::kRecorderWait);
    if (!status)
      return "El servidor de la mesa no terminó de cerrar en " +
             std::to_string(host_control::kRecorderWait.count()) + " s";
    if (*status != 0)
      return "El servidor de la mesa terminó con el estado " + std::to_string(*status) +
             "; revisa desktop-recorder.log";
    return std::nullopt;
  }

  // Best effort: a stop service that finds no result counts the recordings
  // as not closed.
  void record_stop(const std::optional<std::string>& unclosed) {
    const json::Value result = unclosed ? json::Value{{"closed", false}, {"reason", *unclosed}}
                                        : json::Value{{"closed", true}};
    try {
      identity::atomic_json(result_file_, result);
    } catch (const std::exception& error) {
      std::cerr << "No se pudo registrar el resultado del cierre: " << error.what() << std::endl;
    }
  }

  const fs::path config_path_;
  json::Value config_;
  const UpdateLauncher& launch_update_;
  fs::path stop_file_;
  fs::path result_file_;
  std::vector<Child> children_;
  std::int64_t seen_ = 0;
  std::optional<supervisor::SidecarHandle>* sidecar_ = nullptr;
};

}  // namespace

void host(const fs::path& config_path, const std::vector<std::string>& services,
          const UpdateLauncher& launch_update, const InstallationRecovery& recovery) {
  program::check_config_folder(config_path);
  // First of all, so that a stop from now on waits for this start rather
  // than finding no host and no table while one comes up.
  std::optional<identity::FileLockGuard> starting =
      identity::single_instance_lock(config_path.parent_path() / host_control::kHostStartLock,
                                     host_control::kHostStartWait, kHostRunning);
  // Before the lock, which a restore takes itself; a running update's
  // worker is what starts this host.
  recovery.settle(config_path);
  json::Value config = initialize(config_path);
  program::check_api_token(config);
  const fs::path data = host_control::data_folder(config);
  if (update_state(config) == UpdateState::kInterrupted && recovery.take_up(config_path)) return;
  // Its end proves to an update worker that this host is gone.
  identity::hold_until_exit(identity::single_instance_lock(
      data / "desktop-host.lock", identity::kDefaultLockTimeout, kHostRunning));
  config = refresh_network(config_path, config);
  std::error_code error;
  fs::remove(data / "desktop-stop.json", error);
  fs::remove(data / host_control::kStopResultFile, error);
  // From here a stop finds this host by its lock and its stop file is seen.
  starting.reset();
  check_ports_free(config);
  WindowControl control(config);
  // Best effort, before the first child; the host runs on without it.
  std::optional<supervisor::SidecarHandle> sidecar =
      supervisor::launch(config_path, config, host_control::entry,
                         [] { return std::make_unique<platform::ProcessJob>(); });
  Supervisor supervisor(config_path, config, services, launch_update);
  supervisor.run(control, sidecar);
}

void host_main(const std::vector<std::string>& services, const UpdateLauncher& launch_update,
               const InstallationRecovery& recovery) {
  const fs::path given =
      program::service_config_option(program::command_line(), program::default_config(), "host");
  host(host_control::resolved_config_path(given), services, launch_update, recovery);
}

}  // namespace zivora::desktop
