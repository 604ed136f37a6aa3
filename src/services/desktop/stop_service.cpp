#include "services/desktop/stop_service.h"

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
#include "contract/identity/identity_errors.h"
#include "services/desktop/local_request.h"

namespace zivora::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollTimeout = 300ms;
constexpr auto kStopPollPause = 500ms;
constexpr auto kLockWait = 35s;
constexpr const char* kStopUsage = "usage: KorvaneZivoraZ9Q --service stop [-h] [--config CONFIG]";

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

void stop_main() {
  const auto& arguments = app::command_line();
  std::optional<fs::path> given;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] != "--config" && !arguments[i].starts_with("--config="))
      app::usage_error(kStopUsage, "unrecognized arguments: " + arguments[i]);
    given = config_option(arguments, i);
    if (!given) app::usage_error(kStopUsage, "argument --config: expected one argument");
  }
  stop(fs::absolute(given ? *given : app::default_config()));
}

void stop(const fs::path& config_path, std::chrono::milliseconds poll_budget) {
  if (!fs::exists(config_path)) return;
  const json::Value config = app::load_config(config_path);
  const fs::path data = data_folder(config);
  const fs::path lock_path = data / "desktop-host.lock";

  // With no host holding the lock nobody reads the stop file: a server that
  // answers then was not started by a host and will not stop.
  bool host_running = true;
  try {
    const auto probe = identity::file_lock(lock_path, std::chrono::seconds(0));
    host_running = false;
  } catch (const identity::IdentityError&) {
  }

  identity::atomic_json(data / "desktop-stop.json", {{"requestedAt", unix_now()}});
  const auto deadline = std::chrono::steady_clock::now() + poll_budget;
  while (!server_stopped(config)) {
    if (!host_running || std::chrono::steady_clock::now() >= deadline)
      throw ExitRequest::with_message(kStopUnfinished);
    std::this_thread::sleep_for(kStopPollPause);
  }
  const auto released = identity::file_lock(lock_path, kLockWait);
}

}  // namespace zivora::desktop
