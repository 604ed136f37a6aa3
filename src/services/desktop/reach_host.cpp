#include "services/desktop/reach_host.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "base/program/config.h"
#include "base/program/program_paths.h"
#include "common/clock.h"
#include "common/local_http.h"
#include "platform/errors.h"
#include "platform/kiosk_windows.h"
#include "platform/process.h"
#include "services/desktop/first_run.h"
#include "services/desktop/host_supervisor.h"
#include "shared/host_control/local_request.h"

namespace zivora::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kProbeTimeout = 2s;
constexpr auto kPollPause = 250ms;
constexpr int kPolls = 60;
// How long a request may wait for the host to hand it to its worker.
constexpr double kHandOverSeconds = 60;
constexpr auto kUpdatePoll = 1s;
// Beyond the longest job of a worker: the host's orderly stop, the
// installer, the checks of the new and of the restored table and the stop
// between them.
constexpr auto kUpdateWait = 30min;

// The failure a poll met, as the log names it.
struct Failure {
  std::string kind;
  std::string message;
  int status = 0;  // of a refusing table server
};

// One probe; nullopt on success, the failure otherwise. A failure outside
// the kinds a starting server shows is passed on.
std::optional<Failure> probe(const json::Value& config) {
  try {
    host_control::request(config, "/api/v1/desktop/startup", std::nullopt, kProbeTimeout);
    return std::nullopt;
  } catch (const http::LocalHttpError& error) {
    return Failure{"LocalHttpError", error.what(), error.status()};
  } catch (const std::system_error& error) {
    return Failure{"ConnectionError", error.what()};
  }
}

void start_host(const fs::path& config_path) {
  platform::SpawnOptions options;
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::null();
  options.err = platform::Redirect::null();
  options.cwd = program::ROOT();
  options.detached = true;
  platform::Process::spawn(host_control::entry("host", config_path), options);
}

}  // namespace

UpdateState update_state(const json::Value& config) {
  const fs::path folder = updates::update_directory(config);
  if (!fs::exists(folder / "installing.json")) return UpdateState::kNone;
  if (updates::read_object(folder / "worker-active.json").contains("pid"))
    return updates::worker_active(config) ? UpdateState::kRunning : UpdateState::kInterrupted;
  const json::Value marker = updates::read_object(folder / "installing.json");
  const json::Value requested = marker.value("requestedAt", json::Value(0));
  const double at = requested.is_number() ? requested.get<double>() : 0;
  return unix_now() - at < kHandOverSeconds ? UpdateState::kHandingOver : UpdateState::kInterrupted;
}

void wait_for_update(const json::Value& config, const fs::path& config_path,
                     const InstallationRecovery& recovery, bool window) {
  const auto deadline = std::chrono::steady_clock::now() + kUpdateWait;
  std::optional<platform::Notice> notice;
  bool taken_up = false;
  for (;;) {
    const UpdateState state = update_state(config);
    if (state == UpdateState::kNone) return;
    if (state == UpdateState::kInterrupted) {
      // Once: a job its own worker could not finish again is left for the
      // provider.
      if (taken_up) throw InvalidValue(kUpdateInterrupted);
      taken_up = true;
      if (!recovery.take_up(config_path)) continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) throw InvalidValue(kUpdateRunning);
    if (!notice) notice.emplace(host_control::NAME, kUpdateRunning, window);
    std::this_thread::sleep_for(kUpdatePoll);
  }
}

json::Value ensure_host(const fs::path& config_path, const InstallationRecovery& recovery,
                        bool window) {
  program::check_config_folder(config_path);
  recovery.settle(config_path);
  json::Value config = initialize(config_path);
  // Said here, where the person reads it: the host would say it to nobody.
  program::check_api_token(config);
  wait_for_update(config, config_path, recovery, window);

  const auto first = probe(config);
  if (!first) return config;
  if (first->status == 401 || first->status == 403) throw InvalidValue(kPortTaken);

  // A port that another program holds, said in its own words: the host
  // would refuse it with nobody to read its line.
  if (!host_control::host_running(config)) check_ports_free(config);
  start_host(config_path);
  Failure last = *first;
  for (int attempt = 0; attempt < kPolls; ++attempt) {
    try {
      const auto failure = probe(config);
      if (!failure) return config;
      last = *failure;
    } catch (const InvalidValue& error) {
      last = {"InvalidValue", error.what()};
    } catch (const http::LocalProtocolError& error) {
      last = {"LocalProtocolError", error.what()};
    }
    std::this_thread::sleep_for(kPollPause);
  }
  std::ofstream log(host_control::data_folder(config) / "connection-error.log",
                    std::ios::binary | std::ios::app);
  log << last.kind << ": " << last.message << "\r\n";
  log.close();
  if (!log) throw OsError("No se pudo escribir connection-error.log");
  throw InvalidValue(kHostUnreachable);
}

}  // namespace zivora::desktop
