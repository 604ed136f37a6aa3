#include "shared/host_control/stop_service.h"

#include <iostream>
#include <system_error>
#include <thread>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/clock.h"
#include "common/exit_request.h"
#include "common/local_http.h"
#include "common/sqlite.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "shared/host_control/local_request.h"

namespace zivora::host_control {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollTimeout = 300ms;
constexpr auto kStopPollPause = 500ms;
constexpr auto kLockWait = 35s;

// True once the table server no longer takes connections. An answer of
// any status, even a refusal, is a server still running.
bool server_stopped(const json::Value& config) {
  try {
    request(config, "/api/v1/desktop/startup", std::nullopt, kPollTimeout);
    return false;
  } catch (const http::LocalHttpError&) {
    return false;
  } catch (const std::system_error& error) {
    return error.code() == std::errc::connection_refused ||
           error.code() == std::errc::connection_reset;
  }
}

// What the host's shutdown left in its result: nullopt when it confirmed
// that every recording was closed.
std::optional<std::string> host_result_refusal(const fs::path& data) {
  const std::optional<json::Value> result = read_json(data / kStopResultFile);
  std::string reason = "El supervisor terminó sin confirmar el cierre de las grabaciones";
  if (result && result->is_object()) {
    if (result->value("closed", json::Value()) == true) return std::nullopt;
    const json::Value given = result->value("reason", json::Value());
    if (given.is_string()) reason = given.get<std::string>();
  }
  return reason;
}

}  // namespace

std::vector<std::string> open_recordings(const fs::path& data) {
  const fs::path database = data / "zud.avorir";
  std::vector<std::string> sids;
  if (!fs::exists(database)) return sids;
  // Read-write, so that a transaction a killed server left in its journal
  // is rolled back before the rows are read; nothing is written.
  sqlite::Connection connection = sqlite::Connection::open(
      database, {.busy_timeout = std::chrono::seconds(5), .create = false});
  if (!connection.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='sessions'"))
    return sids;
  for (const sqlite::Row& row : connection.query(
           "SELECT id FROM sessions WHERE status IN ('starting','recording','closing') "
           "ORDER BY rowid")) {
    sids.push_back(row.get<std::string>(0));
  }
  return sids;
}

std::optional<std::string> unclosed_recordings(const fs::path& data, bool hosted) {
  // Without a host nothing was running to close: a result an earlier host
  // left does not count.
  std::optional<std::string> reason = hosted ? host_result_refusal(data) : std::nullopt;
  const auto add = [&reason](const std::string& text) {
    reason = reason ? *reason + ". " + text : text;
  };
  try {
    const std::vector<std::string> open = open_recordings(data);
    std::string names;
    for (const std::string& sid : open) names += (names.empty() ? "" : ", ") + sid;
    if (!open.empty()) {
      add(std::string(open.size() == 1 ? "La mesa terminó sin cerrar la grabación "
                                       : "La mesa terminó sin cerrar las grabaciones ") +
          names + "; inicia la mesa y finaliza o reanuda la grabación");
    }
  } catch (const sqlite::Error& error) {
    add(std::string("No se pudo leer la base de la mesa: ") + error.what());
  }
  return reason;
}

void stop_main() {
  stop(fs::absolute(
      program::service_config_option(program::command_line(), program::default_config(), "stop")));
}

void stop(const fs::path& config_path, std::chrono::milliseconds poll_budget) {
  if (!fs::exists(config_path)) return;
  const json::Value config = program::load_config(config_path);
  const fs::path data = data_folder(config);
  const fs::path lock_path = data / "desktop-host.lock";

  // With no host holding the lock nobody reads the stop file: a server that
  // answers then was not started by a host and will not stop.
  const bool hosted = host_running(config);

  identity::atomic_json(data / "desktop-stop.json", {{"requestedAt", unix_now()}});
  const auto deadline = std::chrono::steady_clock::now() + poll_budget;
  while (!server_stopped(config)) {
    if (!hosted || std::chrono::steady_clock::now() >= deadline)
      throw ExitRequest::with_message(kStopUnfinished);
    std::this_thread::sleep_for(kStopPollPause);
  }
  { const auto released = identity::file_lock(lock_path, kLockWait); }
  if (const auto reason = unclosed_recordings(data, hosted)) {
    throw ExitRequest::with_message(std::string(kStopUnfinished) + ". " + *reason);
  }
}

}  // namespace zivora::host_control
