#include "services/desktop/reach_host.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "base/program/program_paths.h"
#include "common/clock.h"
#include "common/local_http.h"
#include "platform/errors.h"
#include "platform/kiosk_windows.h"
#include "platform/process.h"
#include "services/desktop/first_run.h"
#include "services/desktop/host_supervisor.h"
#include "services/desktop/local_request.h"

namespace zivora::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kProbeTimeout = 2s;
constexpr auto kPollPause = 250ms;
constexpr int kPolls = 60;
constexpr double kFreshRequestSeconds = 60;

fs::path updates_folder(const json::Value& config) {
  const auto path = config.find("_configPath");
  return path != config.end() ? fs::path(path->get<std::string>()).parent_path() / "updates"
                              : data_folder(config) / "updates";
}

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
    request(config, "/api/v1/desktop/startup", std::nullopt, kProbeTimeout);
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
  options.cwd = app::ROOT();
  options.detached = true;
  platform::Process::spawn(entry("host", config_path), options);
}

}  // namespace

bool update_running(const json::Value& config, const fs::path& config_path,
                    const UpdateRecovery& recover) {
  const fs::path installing = updates_folder(config) / "installing.json";
  if (!fs::exists(installing)) return false;
  if (updates::worker_active(config)) return true;
  const json::Value marker = read_json(installing).value_or(json::Value::object());
  const json::Value requested =
      marker.is_object() ? marker.value("requestedAt", json::Value(0)) : json::Value(0);
  const double at = requested.is_number() ? requested.get<double>() : 0;
  if (unix_now() - at < kFreshRequestSeconds) return true;
  try {
    recover(config_path);
  } catch (const std::exception& error) {
    throw InvalidValue(std::string(kUpdateInterrupted) + " (" + error.what() + ")");
  }
  return false;
}

json::Value ensure_host(const fs::path& config_path, const UpdateRecovery& recover) {
  json::Value config = initialize(config_path);
  if (update_running(config, config_path, recover)) throw InvalidValue(kUpdateRunning);

  const auto first = probe(config);
  if (!first) return config;
  if (first->status == 401 || first->status == 403) throw InvalidValue(kPortTaken);

  // A port that another program holds, said in its own words: the host
  // would refuse it with nobody to read its line.
  if (!host_running(config)) check_ports_free(config);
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
  std::ofstream log(data_folder(config) / "connection-error.log", std::ios::binary | std::ios::app);
  log << last.kind << ": " << last.message << "\r\n";
  log.close();
  if (!log) throw OsError("No se pudo escribir connection-error.log");
  throw InvalidValue(kHostUnreachable);
}

}  // namespace zivora::desktop
