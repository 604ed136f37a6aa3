#include "shared/host_control/stop_service.h"

#include <system_error>
#include <thread>
#include <variant>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/clock.h"
#include "common/exit_request.h"
#include "common/local_http.h"
#include "common/sqlite.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "shared/host_control/local_request.h"

namespace zivora::host_control {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollTimeout = 300ms;
constexpr auto kStopPollPause = 500ms;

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

std::string state_word(const std::string& status) {
  if (status == "starting") return "iniciando";
  if (status == "recording") return "grabando";
  if (status == "closing") return "cerrando";
  return "interrumpida";
}

// Why the table database could not be read, in the venue's words: held by
// another program, or the database's own fault.
std::string unreadable_database(const sqlite::Error& error) {
  if (error.busy()) return "No se pudo leer la base de la mesa: otro programa la tiene bloqueada";
  return std::string("No se pudo leer la base de la mesa: ") + error.what();
}

void add_reason(std::optional<std::string>& reason, const std::string& text) {
  reason = reason ? *reason + ". " + text : text;
}

// The recordings the database shows live, each named with its state; or,
// when it cannot be read, why. nullopt when none is live.
std::optional<std::string> live_recordings_text(const fs::path& data) {
  std::vector<LiveRecording> live;
  try {
    live = open_recordings(data);
  } catch (const sqlite::Error& error) {
    return unreadable_database(error);
  }
  if (live.empty()) return std::nullopt;
  std::string names;
  for (const LiveRecording& recording : live) {
    names += (names.empty() ? "" : ", ") + recording.id + " (" + state_word(recording.status) + ")";
  }
  return std::string(live.size() == 1 ? "Quedó sin cerrar la grabación "
                                      : "Quedaron sin cerrar las grabaciones ") +
         names + "; inicia la mesa y finaliza o reanuda la grabación";
}

[[noreturn]] void unfinished(const std::optional<std::string>& reason) {
  throw ExitRequest::with_message(std::string(kStopUnfinished) + (reason ? ". " + *reason : ""));
}

// Returns once no host of the configuration is starting; one still starting
// after the longest a start takes is said in one line.
void wait_while_starting(const fs::path& config_path) {
  const auto deadline = std::chrono::steady_clock::now() + kHostStartWait;
  while (host_starting(config_path)) {
    if (std::chrono::steady_clock::now() >= deadline) throw ExitRequest::refusal(kHostStarting);
    std::this_thread::sleep_for(kStopPollPause);
  }
}

// The stop's steps once the configuration is read: true once the table is
// stopped, false when a host began to start meanwhile (it deletes the stop
// file it finds, so the stop must begin again once that start is through).
// Each failure ends with its cause in one line, and the recordings left
// live when they can be read: the stop's caller decides on it whether to
// go on.
bool stop_table(const json::Value& config, const fs::path& config_path,
                std::chrono::milliseconds poll_budget, std::chrono::milliseconds lock_wait) {
  const fs::path data = data_folder(config);
  // With no host holding the lock nobody reads the stop file: a server that
  // answers then was not started by a host and will not stop.
  const bool hosted = host_running(config);

  try {
    identity::atomic_json(data / "desktop-stop.json", {{"requestedAt", unix_now()}});
  } catch (const std::exception& error) {
    unfinished(std::string("No se pudo escribir desktop-stop.json: ") + error.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + poll_budget;
  while (!server_stopped(config)) {
    if (!hosted || std::chrono::steady_clock::now() >= deadline) unfinished(std::nullopt);
    std::this_thread::sleep_for(kStopPollPause);
  }
  try {
    // While it is held no host can get past its start: a host starting now
    // waits for it.
    const auto released = identity::file_lock(data / "desktop-host.lock", lock_wait);
    if (host_starting(config_path)) return false;
  } catch (const identity::IdentityError&) {
    std::optional<std::string> reason =
        "El supervisor de la mesa sigue abierto después de " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lock_wait).count()) + " s";
    if (const auto live = live_recordings_text(data)) add_reason(reason, *live);
    unfinished(reason);
  }
  if (const auto reason = unclosed_recordings(data, hosted)) unfinished(reason);
  return true;
}

}  // namespace

std::vector<LiveRecording> open_recordings(const fs::path& data) {
  const fs::path database = data / "zud.avorir";
  std::vector<LiveRecording> live;
  std::error_code missing;
  if (!fs::exists(database, missing)) return live;
  // Read-write, so that a transaction a killed server left in its journal
  // is rolled back before the rows are read; nothing is written.
  sqlite::Connection connection = sqlite::Connection::open(
      database, {.busy_timeout = std::chrono::seconds(5), .create = false});
  if (!connection.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='sessions'"))
    return live;
  for (const sqlite::Row& row : connection.query(
           "SELECT id,status FROM sessions "
           "WHERE status IN ('starting','recording','closing','interrupted') ORDER BY rowid")) {
    const auto* id = std::get_if<std::string>(&row.cell(0));
    const auto* status = std::get_if<std::string>(&row.cell(1));
    if (id && status) live.push_back({*id, *status});
  }
  return live;
}

std::optional<std::string> unclosed_recordings(const fs::path& data, bool hosted) {
  // Without a host nothing was running to close: a result an earlier host
  // left does not count.
  std::optional<std::string> reason = hosted ? host_result_refusal(data) : std::nullopt;
  if (const auto live = live_recordings_text(data)) add_reason(reason, *live);
  return reason;
}

void stop_main() {
  stop(fs::absolute(
      program::service_config_option(program::command_line(), program::default_config(), "stop")));
}

void stop(const fs::path& config_path, std::chrono::milliseconds poll_budget,
          std::chrono::milliseconds lock_wait) {
  for (;;) {
    // A host that is starting has not taken its lock yet: its table would
    // come up behind a stop that found nothing running.
    wait_while_starting(config_path);
    std::error_code missing;
    if (!fs::exists(config_path, missing)) return;
    const json::Value config = program::load_config(config_path);
    try {
      if (stop_table(config, config_path, poll_budget, lock_wait)) return;
    } catch (const ExitRequest&) {
      throw;
    } catch (const std::exception& error) {
      // Whatever else failed (the lock file that cannot be opened, an answer
      // that is no JSON): its cause in one line, never a trace.
      std::optional<std::string> reason =
          std::string("Falla inesperada del cierre: ") + error.what();
      if (const auto live = live_recordings_text(data_folder(config))) add_reason(reason, *live);
      unfinished(reason);
    }
  }
}

}  // namespace zivora::host_control
