#include "services/desktop/desktop_main.h"

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <system_error>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/exit_request.h"
#include "common/percent_encoding.h"
#include "platform/errors.h"
#include "platform/kiosk_windows.h"
#include "platform/launch_page.h"
#include "services/desktop/reach_host.h"
#include "shared/host_control/kiosk_browser.h"
#include "shared/host_control/local_request.h"

namespace zivora::desktop {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUsage =
    "usage: KorvaneZivoraZ9Q [-h] [--config CONFIG] "
    "[--page {mesa,admin,configurar,actualizaciones}] [--no-browser]";
constexpr const char* kHelp =
    "\n\nKorvane Zivora Z9Q · monitor táctil\n\noptions:\n"
    "  -h, --help            show this help message and exit\n"
    "  --config CONFIG\n"
    "  --page {mesa,admin,configurar,actualizaciones}\n"
    "  --no-browser\n";
constexpr const char* kStarted = "Zivora Z9Q iniciado; modo independiente";
// A browser reads its first page within seconds of its start; a two-core
// computer under load takes a few times that.
constexpr std::chrono::seconds kLaunchPageRead{30};

struct Options {
  std::optional<fs::path> config;
  std::string page = "mesa";
  bool no_browser = false;
};

Options parse_options(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--config" || argument.starts_with("--config=")) {
      options.config = host_control::config_option(arguments, i);
      if (!options.config) program::missing_value("--config");
    } else if (argument == "--page" || argument.starts_with("--page=")) {
      if (argument.starts_with("--page=")) {
        options.page = argument.substr(7);
      } else if (i + 1 < arguments.size()) {
        options.page = arguments[++i];
      } else {
        program::missing_value("--page");
      }
      if (options.page != "mesa" && options.page != "admin" && options.page != "configurar" &&
          options.page != "actualizaciones") {
        program::invalid_choice("--page", options.page,
                                {"mesa", "admin", "configurar", "actualizaciones"});
      }
    } else if (argument == "--no-browser") {
      options.no_browser = true;
    } else if (argument == "-h" || argument == "--help") {
      std::cout << kUsage << kHelp << std::flush;
      throw ExitRequest::with_status(0);
    } else {
      program::unknown_argument(argument);
    }
  }
  return options;
}

bool display_available() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

std::string no_window_reason(int status, const std::string& address) {
  std::string reason =
      "La mesa está en marcha, pero el navegador se cerró sin abrir su ventana "
      "(estado " +
      std::to_string(status) + ")";
  if (const std::string obstacle = platform::browser_start_obstacle(); !obstacle.empty())
    reason += ": " + obstacle;
  return reason + ". La página de la mesa está en " + address;
}

// Opens the page and records a kiosk; the failures the user can meet are
// thrown as system or invalid-value errors.
void open_page(const Options& options, const fs::path& config_path,
               const InstallationRecovery& recovery) {
  const json::Value config = ensure_host(config_path, recovery, !options.no_browser);
  const std::string base = "http://127.0.0.1:" + config.at("port").dump() + "/" + options.page;
  std::string address = base;
  if (options.page == "mesa") {
    const json::Value answer =
        host_control::request(config, "/api/v1/desktop/launch", json::Value::object());
    address += "#desktop=" + answer.at("token").get<std::string>();
    address += window_control_fragment(
        host_control::read_text(host_control::state_folder(config) / "window-control.json"));
  }
  // Without a display there is no screen to open: the page is served all
  // the same, and its address (never the one-use token) tells where.
  if (options.no_browser || !display_available()) {
    std::cout << kStarted << std::endl;
    if (!display_available()) std::cout << base << std::endl;
    return;
  }
  const fs::path state = host_control::state_folder(config);
  // The kiosk's address carries its launch token and the window control's
  // key, which the browser's command line would show every account.
  std::optional<platform::LaunchPage> launch;
  if (address != base) launch.emplace(state / "launch-pages", address);
  const std::string opened = launch ? launch->url() : address;
  std::vector<std::string> command = host_control::edge_command(opened, state / "edge-profile");
  if (options.page == "admin" || options.page == "actualizaciones")
    command = host_control::application_command(opened, state / "edge-admin", command.front());
  platform::SpawnOptions spawn;
  spawn.in = platform::Redirect::null();
  spawn.out = platform::Redirect::null();
  spawn.err = platform::Redirect::null();
  // The browser outlives this one-shot service.
  spawn.detached = true;
  platform::Process browser = platform::Process::spawn(command, spawn);
  if ((options.page == "mesa" || options.page == "configurar") &&
      !host_control::register_window(config, browser)) {
    // A browser still starting may show its window yet; one that ended
    // never will, and the table runs on without it: the person is told why
    // and where the page is, as without a display.
    if (const std::optional<int> status = browser.wait_for(std::chrono::milliseconds(0))) {
      const std::string reason = no_window_reason(*status, base);
      std::cerr << reason << std::endl;
      platform::show_error_box(host_control::NAME, reason);
      return;
    }
  }
  // The page goes once the browser has read it.
  if (launch && !launch->wait_until_read(kLaunchPageRead))
    std::cerr << "El navegador no abrió su página de inicio a tiempo" << std::endl;
}

}  // namespace

std::string window_control_fragment(const std::string& file_text) {
  try {
    const json::Value record = json::parse_strict(file_text);
    if (!record.is_object() || !record.contains("port") || !record.contains("key")) return {};
    const json::Value pair = {{"port", record["port"]}, {"key", record["key"]}};
    return "&windowControl=" + percent_encoded(json::write(pair, {false, true, ", ", ": "}));
  } catch (const std::exception&) {
    return {};
  }
}

void main(const InstallationRecovery& recovery) {
  const Options options = parse_options(program::command_line());
  const fs::path config_path = host_control::resolved_config_path(
      options.config ? *options.config : program::default_config());
  std::string failure;
  try {
    open_page(options, config_path, recovery);
    return;
  } catch (const InvalidValue& error) {
    failure = error.what();
  } catch (const program::ConfigRefusal& error) {
    failure = error.what();
  } catch (const OsError& error) {
    failure = error.what();
  } catch (const std::system_error& error) {
    failure = error.what();
  }
  if (!options.no_browser) platform::show_error_box(host_control::NAME, failure);
  throw ExitRequest::refusal(failure);
}

}  // namespace zivora::desktop
