#include "shared/host_control/stop_service.h"

#include <iostream>
#include <system_error>
#include <thread>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/clock.h"
#include "common/exit_request.h"
#include "common/local_http.h"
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

}  // namespace

std::optional<std::string> unclosed_recordings(const fs::path& data) {
  const std::optional<json::Value> result = read_json(data / kStopResultFile);
  std::string reason = "El supervisor terminó sin confirmar el cierre de las grabaciones";
  if (result && result->is_object()) {
    if (result->value("closed", json::Value()) == true) return std::nullopt;
    const json::Value given = result->value("reason", json::Value());
    if (given.is_string()) reason = given.get<std::string>();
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
  if (!hosted) return;
  if (const auto reason = unclosed_recordings(data)) {
    throw ExitRequest::with_message(std::string(kStopUnfinished) + ". " + *reason);
  }
}

}  // namespace zivora::host_control
