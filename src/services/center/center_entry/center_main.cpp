#include "services/center/center_entry/center_main.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

#include "base/center_profile/center_profile.h"
#include "base/program/command_line.h"
#include "base/program/config.h"
#include "base/program/error_report.h"
#include "base/program/program_paths.h"
#include "common/exit_request.h"
#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "contract/center_protect/center_protect.h"
#include "contract/identity/file_lock.h"
#include "contract/transmission_contract/device_tls.h"
#include "platform/browser_opener.h"
#include "platform/errors.h"
#include "platform/launch_page.h"
#include "platform/process.h"
#include "platform/sealer.h"
#include "platform/stop_signals.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_front.h"
#include "services/center/center_updates/center_update_launch.h"
#include "services/center/field_center/field_center_session.h"
#include "shared/updates/update_files.h"

namespace zivora::center {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: KorvaneZivoraZ9Q --service center [-h] [--data-dir DATA_DIR] [--port PORT]\n"
    "                                         [--no-browser] [--stop]";
constexpr const char* kReady = "Centro local listo; no se inició ninguna transmisión pública.";
constexpr const char* kUpdateRunning =
    "Actualización del Centro en curso. Espera a que termine; conserva el respaldo si falló.";
constexpr const char* kUpdateUnfinished =
    "La actualización del Centro no pudo terminar ni deshacerse. No se inició el Centro; conserva "
    "el respaldo de updates/recovery y solicita recuperación.";
// The Center an update worker starts for its check ends by itself soon
// after its update is no longer marked, and some 35 s after its start at
// most; the rest is room for a loaded machine.
constexpr auto kCheckCenterEnds = 90s;
// Beyond the longest job of a worker: the wait for the Center, the
// installer, the stop and the checks of the new and of the old Center.
constexpr auto kWorkerJobLimit = 15min;
constexpr auto kWorkerPoll = 500ms;
// A browser reads its first page within seconds of its start; a two-core
// computer under load takes a few times that.
constexpr auto kDisplayPageRead = 30s;
constexpr const char* kHelp =
    "\n\noptions:\n  -h, --help           show this help message and exit\n"
    "  --data-dir DATA_DIR\n  --port PORT\n  --no-browser\n  --stop\n";
constexpr std::array<program::LongOption, 6> kOptions = {{
    {"--data-dir", true},
    {"--port", true},
    {"--no-browser", false},
    {"--stop", false},
    {"--update-restart", false},
    {"--update-health-check", false},
}};

struct Options {
  fs::path data_dir;
  int port = 0;
  bool no_browser = false;
  bool stop = false;
  bool update_restart = false;
  bool health_check = false;
};

Options parse_options() {
  const auto given = program::parse_long_options(program::command_line(), kOptions, kUsage, kHelp);
  Options options;
  if (given.contains("--data-dir")) {
    options.data_dir = given.at("--data-dir");
  } else {
    const std::string base = program::local_app_data();
    if (base.empty()) throw ExitRequest::refusal("LOCALAPPDATA no está definido");
    options.data_dir =
        fs::path(base) / (center_profile::has_profile()
                              ? center_profile::PROFILE().at("stateDirectory").get<std::string>()
                              : std::string("KorvaneZivoraCenter"));
  }
  options.port =
      center_profile::has_profile() ? center_profile::PROFILE().at("port").get<int>() : 18950;
  if (given.contains("--port")) {
    const std::string& text = given.at("--port");
    const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), options.port);
    if (error != std::errc() || end != text.data() + text.size() || first == end)
      program::invalid_integer("--port", text);
  }
  // Everything of the Center lies below it: a file in its place, or a disk
  // that takes no writes, is the operator's to mend, in one line.
  program::check_data_folder(options.data_dir, "la carpeta de datos del Centro");
  program::set_error_log_folder(options.data_dir);
  options.no_browser = given.contains("--no-browser");
  options.stop = given.contains("--stop");
  options.update_restart = given.contains("--update-restart");
  options.health_check = options.update_restart || given.contains("--update-health-check");
  return options;
}

// The control token saved in the data folder, when there is a center.json.
// One this account cannot read is refused in one line that names the file
// and what to do: sealed under another account's key (another user, sudo,
// a service manager with another HOME), or damaged.
std::optional<std::string> saved_control(const fs::path& data_dir) {
  const fs::path path = data_dir / "center.json";
  if (!fs::exists(path)) return std::nullopt;
  const std::string unread = "No se pudo leer el acceso guardado del Centro en " + path.string();
  std::string sealed;
  try {
    sealed = json::parse_strict(read_file_bytes(path)).at("control").get<std::string>();
  } catch (const OsError&) {
    throw ExitRequest::refusal(unread + "; revisa los permisos de esa carpeta");
  } catch (const std::exception&) {
    throw ExitRequest::refusal(unread + ": el archivo está dañado; restáuralo desde una copia");
  }
  try {
    return center_protect::protect(sealed, true);
  } catch (const OsError&) {
    throw ExitRequest::refusal(unread + " con la clave de esta cuenta (" +
                               platform::Sealer::default_key_folder().string() +
                               "); usa la misma cuenta y la misma carpeta personal (HOME) con "
                               "que se inició el Centro");
  } catch (const InvalidValue&) {
    throw ExitRequest::refusal(unread + ": el archivo está dañado; restáuralo desde una copia");
  }
}

std::string local_url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

void stop_running(int port, const std::optional<std::string>& control) {
  if (!control) return;
  http::ClientRequest request;
  request.method = "POST";
  request.url = local_url(port, "/api/quit");
  request.headers = {{"Authorization", "Bearer " + *control},
                     {"Content-Type", "application/json"},
                     {"X-Zivora-Center", "1"}};
  request.body = "{}";
  request.timeout = 5s;
  try {
    if (http::fetch(request).status != 200) throw OsError("No se pudo cerrar este Centro");
  } catch (const http::TransportError& error) {
    // Nothing listens there: no Center to stop.
    if (error.kind() != http::TransportError::Kind::kConnect) throw;
  }
}

// Whether a Center of this build answers on the port to the saved token.
bool running_here(int port, const std::string& control) {
  http::ClientRequest request;
  request.url = local_url(port, "/api/manage");
  request.headers = {{"Authorization", "Bearer " + control}};
  request.timeout = 2s;
  request.max_response_bytes = 65536;
  try {
    const http::ClientResponse answer = http::fetch(request);
    if (answer.status != 200) return false;
    const json::Value view = json::parse_strict(answer.body);
    return view.is_object() &&
           view.value("mode", json::Value()) ==
               (center_profile::has_profile() ? "restricted-hybrid-qa" : "local-pilot");
  } catch (const std::exception&) {
    return false;
  }
}

// A Center already on this data folder (with or without a browser to hand
// over to) is a plain refusal, no failure.
identity::FileLockGuard lock_data_folder(const fs::path& data_dir,
                                         std::chrono::duration<double> wait = 0s) {
  return identity::single_instance_lock(data_dir / "center.lock", wait, identity::kLockBusy);
}

// An update of this data folder that is still marked: refused while its
// worker runs; one whose worker ended before it finished is taken up by a
// new worker, whose end this start waits for, and the start then begins
// again from the program folder as that worker left it (the old program
// or the whole new one).
void settle_update(const fs::path& data_dir) {
  const fs::path updates_dir = data_dir / "updates";
  if (!fs::exists(updates_dir / "installing.json")) return;
  if (updates::worker_active(updates_dir, kCenterExe)) throw ExitRequest::refusal(kUpdateRunning);
  update_launch::TakeUp outcome;
  {
    // Held while the worker is judged and taken up: an exiting Center
    // launching its update holds it until the worker is recorded.
    const identity::FileLockGuard center_lock = lock_data_folder(data_dir, kCheckCenterEnds);
    if (updates::worker_active(updates_dir, kCenterExe)) throw ExitRequest::refusal(kUpdateRunning);
    outcome = take_up_interrupted_update(data_dir);
  }
  if (outcome == update_launch::TakeUp::kRunning) throw ExitRequest::refusal(kUpdateRunning);
  if (outcome != update_launch::TakeUp::kTakenUp) return;
  const auto deadline = std::chrono::steady_clock::now() + kWorkerJobLimit;
  while (updates::worker_active(updates_dir, kCenterExe)) {
    if (std::chrono::steady_clock::now() >= deadline) throw ExitRequest::refusal(kUpdateRunning);
    std::this_thread::sleep_for(kWorkerPoll);
  }
  if (fs::exists(updates_dir / "installing.json")) throw ExitRequest::refusal(kUpdateUnfinished);
  // The Center the worker started for its check has ended.
  { const identity::FileLockGuard center_lock = lock_data_folder(data_dir, kCheckCenterEnds); }
  std::vector<std::string> argv = {program::program_executable().string(), "--service", "center"};
  argv.insert(argv.end(), std::next(program::command_line().begin()),
              program::command_line().end());
  platform::replace_process(argv);
}

// Opens the control page in the browser through a launch page, since its
// address carries the Center's control token and the browser's command
// line shows it to every account. The page, while it is needed; none when
// no browser could be started.
std::unique_ptr<platform::LaunchPage> open_display(const fs::path& data_dir, int port,
                                                   const std::string& token) {
  try {
    auto page = std::make_unique<platform::LaunchPage>(
        data_dir / "launch-pages", display_url(static_cast<std::uint16_t>(port), token));
    platform::open_in_browser(page->url());
    return page;
  } catch (const OsError& error) {
    // The operator can still open the address the log shows.
    std::cerr << error.what() << std::endl;
    return nullptr;
  }
}

}  // namespace

std::string display_url(std::uint16_t port, const std::string& token) {
  // With local operators the owner works over HTTPS, where the operator's
  // cookie may travel.
  if (center_profile::has_profile() &&
      center_profile::PROFILE().value("nativeOperators", json::Value()) == true)
    return "https://127.0.0.1:" + std::to_string(port + 2) + "/#" + token;
  return "http://127.0.0.1:" + std::to_string(port) + "/#" + token;
}

void main() {
  const Options options = parse_options();
  if (options.port < 1 || options.port > 65533)
    throw ExitRequest::refusal("Puerto del Centro inválido");
  const std::optional<std::string> control = saved_control(options.data_dir);
  if (options.stop) return stop_running(options.port, control);
  if (!options.update_restart) settle_update(options.data_dir);
  if (!options.no_browser && control && !control->empty() && running_here(options.port, *control)) {
    // Kept until the browser has read it.
    if (auto page = open_display(options.data_dir, options.port, *control))
      page->wait_until_read(kDisplayPageRead);
    return;
  }

  // Blocked before any thread starts, so that every thread leaves the
  // interrupt to the watch below.
  platform::StopSignals signals;
  std::error_code error;
  fs::create_directories(options.data_dir, error);
  if (error) {
    throw ExitRequest::refusal("No se pudo crear la carpeta de datos del Centro " +
                               options.data_dir.string());
  }
  identity::hold_until_exit(lock_data_folder(options.data_dir));
  Center center(options.data_dir, default_protector(), false, 3.0, center_profile::PROFILE(),
                field_center::center_session);
  center.active = !options.health_check;
  if (center.active) center.start_worker();

  // The quit route stops this listener; requests wait in the backlog until
  // it serves, by when it is known.
  std::atomic<http::Server*> main_server{nullptr};
  http::Server server(listener_options(static_cast<std::uint16_t>(options.port)),
                      listener_handler(center, [&main_server] {
                        if (http::Server* serving = main_server.load()) serving->stop();
                      }));
  main_server = &server;
  const auto stop_main = [&main_server] {
    if (http::Server* serving = main_server.load()) serving->stop();
  };
  // Only a Center with an account session speaks HTTPS, on the port plus 2.
  std::optional<http::Server> tls_server;
  if (center.native) {
    http::ServerOptions secure = listener_options(static_cast<std::uint16_t>(options.port + 2));
    secure.tls = center.native->lan_tls().context("127.0.0.1");
    tls_server.emplace(secure, listener_handler(center, stop_main));
    tls_server->start();
  }
  std::atomic<bool> ended{false};
  std::thread health;
  // Goes when the Center stops; a browser has read it long before.
  std::unique_ptr<platform::LaunchPage> display_page;
  if (options.health_check) {
    health = std::thread([&] {
      const auto deadline = std::chrono::steady_clock::now() + 35s;
      while (!ended && std::chrono::steady_clock::now() < deadline &&
             fs::exists(options.data_dir / "updates" / "installing.json"))
        std::this_thread::sleep_for(250ms);
      server.stop();
    });
  } else if (!options.no_browser) {
    display_page = open_display(options.data_dir, options.port, center.control());
  }
  signals.watch([&server] { server.stop(); });
  std::cout << kReady << std::endl;

  server.serve_forever();
  ended = true;
  if (tls_server) tls_server->stop();
  signals.unwatch();
  if (health.joinable()) health.join();
  // Requests still being answered use the Center.
  server.wait_for_connections(5s);
  if (tls_server) tls_server->wait_for_connections(5s);
  center.close();
  // Still holding center.lock: the worker it may start waits for it.
  if (center.update_exit_requested) center.updates->after_exit(options.port);
}

}  // namespace zivora::center
