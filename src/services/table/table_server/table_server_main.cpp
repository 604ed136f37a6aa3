#include "services/table/table_server/table_server_main.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "assembly/sessions/store.h"
#include "base/program/command_line.h"
#include "base/program/config.h"
#include "base/program/ffmpeg_binary.h"
#include "base/program/program_paths.h"
#include "base/venue_network/venue_network.h"
#include "common/config_flags.h"
#include "common/exit_request.h"
#include "common/file_bytes.h"
#include "common/local_http.h"
#include "common/random.h"
#include "platform/cameras.h"
#include "platform/errors.h"
#include "platform/process_table.h"
#include "platform/stop_signals.h"
#include "services/table/table_server/lan_listeners.h"
#include "services/table/table_server/server_frame.h"
#include "services/table/table_server/shutdown.h"
#include "shared/host_control/host_contract.h"
#include "table/center_bridge/table_center_link.h"
#include "table/pos/korvane_bridge.h"
#include "table/pos/plov_integration.h"
#include "table/setup/encoder_evaluation.h"

namespace zivora::table_server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUsage =
    "usage: KorvaneZivoraZ9Q --service recorder [-h] [--config CONFIG] [--list-cameras]\n"
    "                                           [--evaluate-encoders]";
constexpr const char* kHelp =
    "\n\noptions:\n"
    "  -h, --help       show this help message and exit\n"
    "  --config CONFIG\n"
    "  --list-cameras   Listar las cámaras USB sin grabar\n"
    "  --evaluate-encoders\n"
    "                   Probar los codificadores H.264 de FFmpeg con un video sintético\n";
// How long the end of the process waits for requests still inside before it
// leaves the Store to the process end.
constexpr std::chrono::seconds kRetireWait{1};
constexpr std::uint16_t kTransmissionTlsPort = 18867;
using host_control::kReplayStarter;
// How long an orphaned replay service gets to end its encoders.
constexpr std::chrono::seconds kOrphanGrace{3};

void say(const std::string& line) { std::cout << line << std::endl; }

// The port of the secure listeners.
std::uint16_t transmission_port(const json::Value& config) {
  const auto configured = config.find("transmissionTlsPort");
  return configured == config.end() ? kTransmissionTlsPort : configured->get<std::uint16_t>();
}

// Whether the table's Center profile keeps its HTTPS on this computer.
bool loopback_only(const sessions::Store& store) {
  if (!store.table_center_link) return false;
  const json::Value& profile = store.table_center_link->profile();
  const auto flag = profile.find("loopbackOnly");
  return flag != profile.end() && *flag == true;
}

std::string text_or_empty(const json::Value& config, const char* key) {
  const auto found = config.find(key);
  if (found == config.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

void list_cameras() {
  for (const auto& device : platform::video_capture_devices()) say("usb:" + device.name);
}

void normalise_data_dir(json::Value& config) {
  const auto found = config.find("dataDir");
  const fs::path data_dir =
      found != config.end() && found->is_string() ? fs::path(found->get<std::string>()) : "data";
  config["dataDir"] = fs::weakly_canonical(program::ROOT() / data_dir).string();
}

// Ends replay services of this installation that an earlier table server
// started and that outlived it: a service that answers on the replay port
// would otherwise be taken for one run on purpose. Its starter is named in
// its environment; a child whose parent is no longer that starter is an
// orphan.
void end_orphaned_replay(const std::string& config_path) {
  for (const int pid : platform::own_processes()) {
    const std::vector<std::string> arguments = platform::process_arguments(pid);
    const std::vector<std::string> expected{"--service", "replay", "--config", config_path};
    if (arguments.size() != expected.size() + 1 ||
        !std::equal(expected.begin(), expected.end(), arguments.begin() + 1))
      continue;
    const auto starter = platform::process_variable(pid, kReplayStarter);
    const auto entry = platform::read_process(pid);
    if (!starter || !entry || *starter == std::to_string(entry->parent)) continue;
    platform::end_process(pid, kOrphanGrace);
  }
}

// Whether the process that started this server also starts the replay
// service: the host, which names itself in its children's environment. One
// starter per child, so that two replay services never race for the port.
bool replay_started_by_parent() {
  const char* starter = std::getenv(kReplayStarter);
  return starter != nullptr && std::string(starter) == std::to_string(::getppid());
}

// Makes sure a replay service answers on the replay port, starting one as a
// child that logs to replay.log when nothing does and no supervisor above
// starts it, and starting it again when it ends. The child ends with this
// server, also when the server is killed.
void ensure_replay_service(const json::Value& config, StartedServices& started) {
  const auto enabled = config.find("replayEnabled");
  if (enabled != config.end() && !json::truthy(*enabled)) return;
  if (replay_started_by_parent()) return;
  const auto configured = config.find("replayPort");
  const std::string port_text = configured == config.end() ? "8766"
                                : configured->is_string()  ? configured->get<std::string>()
                                                           : configured->dump();
  const std::string refusal =
      "No se inició el control de repeticiones: revisar puerto " + port_text;
  if (configured != config.end() && !configured->is_number_integer()) return say(refusal);
  const std::string host = config.contains("replayHost") && config["replayHost"].is_string()
                               ? config["replayHost"].get<std::string>()
                               : "127.0.0.1";
  const std::string config_path = config.at("_configPath").get<std::string>();
  end_orphaned_replay(config_path);
  try {
    const json::Value health =
        http::json_request(port_text, "/health", std::nullopt, {}, std::chrono::seconds(2), host);
    if (health.is_object() && health.value("service", json::Value()) == "rur-replay") return;
    return say(refusal);
  } catch (const InvalidValue&) {
    return say(refusal);
  } catch (const std::system_error&) {
  } catch (const http::LocalProtocolError&) {
  }
  const fs::path log = fs::path(config.at("dataDir").get<std::string>()) / "replay.log";
  started.replay = std::make_unique<ReplayChild>(
      std::vector<std::string>{program::program_executable().string(), "--service", "replay",
                               "--config", config_path},
      platform::SpawnOptions{.in = platform::Redirect::null(),
                             .out = platform::Redirect::append_to(log),
                             .err = platform::Redirect::append_to(log),
                             .cwd = program::ROOT(),
                             .env_overrides = {{kReplayStarter, std::to_string(::getpid())}},
                             .new_process_group = true});
}

// Answers the venue Centers that look for tables on the LAN, when enabled
// (by default on a desktop installation). A port another program holds
// costs only the automatic discovery: the table can still be linked by its
// address.
void start_discovery(const json::Value& config, TableServer& server, StartedServices& started) {
  const auto enabled = config.find("discoveryEnabled");
  if (enabled != config.end() ? !json::truthy(*enabled) : !desktop_mode(config)) return;
  const auto configured = config.find("discoveryPort");
  const std::uint16_t port =
      configured == config.end() ? lan_discovery::PORT : configured->get<std::uint16_t>();
  const pos::PlovIntegration& plov = *server.store->plov;
  const std::uint16_t http_port = server.main->port();
  try {
    started.discovery = std::make_unique<lan_discovery::Responder>(
        [&plov, http_port] { return plov.info(http_port); }, port);
  } catch (const std::system_error&) {
    say("Detección automática no disponible; puedes vincular por IP.");
  }
}

// The point-of-sale observer, when `bridgeConfig` names an enabled bridge
// file. A file that cannot be read or used ends the start-up in one line
// (read_bridge_file), as does an observer that cannot be built; an observer
// whose loop fails ends serving.
void start_observer(const json::Value& config, TableServer& server, StartedServices& started) {
  const auto named = config.find("bridgeConfig");
  // The configuration's check took it for a text or null.
  if (named == config.end() || !json::truthy(*named)) return;
  json::Value bridge_file =
      pos::read_bridge_file(fs::weakly_canonical(program::ROOT() / named->get<std::string>()));
  if (bridge_file.value("enabled", json::Value()) != true) return;
  sessions::Store& store = *server.store;
  store.bridge =
      std::make_unique<pos::Bridge>(std::move(bridge_file), store.data / "korvane-bridge",
                                    std::make_unique<pos::LocalClient>(store, *store.devices));
  started.bridge_thread.start(*store.bridge, server.main->stopper());
}

void serve_and_stop(const json::Value& config, TableServer& server,
                    platform::StopSignals& signals) {
  StartedServices started;
  start_observer(config, server, started);
  open_transmission_local(config, server, started);
  open_lan_listeners(config, server, started);
  ensure_replay_service(config, started);
  start_discovery(config, server, started);
  say(banner(config, server.main->port()));

  signals.watch([listener = server.main.get()] { listener->stop_serving(); });
  std::exception_ptr serving_error;
  try {
    server.main->serve_forever();
  } catch (...) {
    serving_error = std::current_exception();
  }
  signals.unwatch();
  shutdown(started, server);
  if (serving_error) std::rethrow_exception(serving_error);
}

}  // namespace

void open_transmission_local(const json::Value& config, TableServer& server,
                             StartedServices& started) {
  sessions::Store& store = *server.store;
  if (!loopback_only(store)) return;
  auto listener = std::make_unique<Listener>("127.0.0.1", transmission_port(config),
                                             store.table_center_link->tls().context("127.0.0.1"));
  listener->attach(table_routes(*server.handler, server.gate));
  store.transmission_address.set("https://127.0.0.1:" + std::to_string(listener->port()));
  listener->start();
  started.transmission_local = std::move(listener);
}

void open_lan_listeners(const json::Value& config, TableServer& server, StartedServices& started) {
  const std::string host = config.at("host").get<std::string>();
  if (managed(config) && (host == "127.0.0.1" || host == "localhost")) {
    const auto attach = [&server](Listener& listener) {
      listener.attach(table_routes(*server.handler, server.gate));
    };
    started.managed_lan = std::make_unique<ManagedLAN>(
        attach, [] { return venue::local_ip(); }, server.main->port(),
        [&server](const std::string& text) { server.lan_address.set(text); });
    started.managed_lan->start();
    sessions::Store& store = *server.store;
    if (store.table_center_link && !loopback_only(store)) {
      contract::DeviceTLS& tls = store.table_center_link->tls();
      started.transmission_lan = std::make_unique<ManagedLAN>(
          attach, [] { return venue::local_ip(); }, transmission_port(config),
          [&store](const std::string& text) { store.transmission_address.set(text); },
          [&tls](const std::string& address) { return tls.context(address); });
      started.transmission_lan->start();
    }
    return;
  }
  const auto lan_host = config.find("lanHost");
  if (lan_host == config.end() || !json::truthy(*lan_host)) return;
  if (!lan_host->is_string()) throw TypeError("lanHost debe ser un texto");
  if (lan_host->get<std::string>() == host) return;
  try {
    auto listener = std::make_unique<Listener>(lan_host->get<std::string>(),
                                               config.at("port").get<std::uint16_t>());
    listener->attach(table_routes(*server.handler, server.gate));
    listener->start();
    started.lan_server = std::move(listener);
    say("Descargas en red local: " + text_or_empty(config, "publicBaseUrl"));
  } catch (const std::system_error& error) {
    say(std::string("No se pudo abrir la dirección LAN; revisar lanHost en configuración: ") +
        error.what());
  } catch (const std::invalid_argument& error) {
    say(std::string("No se pudo abrir la dirección LAN; revisar lanHost en configuración: ") +
        error.what());
  }
}

Options parse_options(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--list-cameras") {
      options.list_cameras = true;
    } else if (argument == "--evaluate-encoders") {
      options.evaluate_encoders = true;
    } else if (const program::ConfigOption given = program::config_option(arguments, i);
               given.present) {
      if (!given.path) program::missing_value("--config");
      options.config = *given.path;
    } else if (argument == "-h" || argument == "--help") {
      program::show_help(kUsage, kHelp);
    } else {
      program::unknown_argument(argument);
    }
  }
  return options;
}

void write_first_config(const fs::path& config_path, const fs::path& example_path) {
  json::Value config = json::parse_strict(read_file_bytes(example_path));
  if (!config.is_object()) throw TypeError("config.example.json debe ser un objeto JSON");
  config["apiToken"] = random_token();

  std::ofstream out(config_path, std::ios::binary | std::ios::trunc);
  out << config.dump(2, ' ', true);
  out.close();
  // A folder that is not there or takes no writes: the path given is the
  // person's to mend.
  if (!out)
    throw program::ConfigRefusal("No se pudo escribir la configuración " + config_path.string() +
                                 "; revisa que su carpeta exista y admita escritura");
}

std::string banner(const json::Value& config, std::uint16_t port) {
  const auto source = config.find("source");
  const bool demonstration =
      source == config.end() || (source->is_string() && source->get<std::string>() == "testsrc");
  return "Korvane Zivora Z9Q: http://" + text_or_empty(config, "host") + ":" +
         std::to_string(port) + " · " + (demonstration ? "DEMOSTRACIÓN" : "CÁMARA");
}

void main() {
  // Before any thread exists, so that only the watcher ever receives them.
  platform::StopSignals signals;

  const Options options = parse_options(program::command_line());
  const fs::path config_path = options.config ? *options.config : program::default_config();
  if (!fs::exists(config_path))
    write_first_config(config_path, program::ROOT() / "config.example.json");
  json::Value config = program::load_config(config_path);
  program::check_api_token(config);
  normalise_data_dir(config);

  if (options.list_cameras) {
    list_cameras();
    return;
  }
  if (options.evaluate_encoders) {
    // Informs only: no camera is opened and no setting changes.
    say(setup::evaluate_encoders(program::ffmpeg_binary(config, program::ROOT()))
            .dump(2, ' ', false));
    return;
  }

  const std::unique_ptr<TableServer> server = make_server(config);
  try {
    serve_and_stop(config, *server, signals);
  } catch (...) {
    retire(*server, kRetireWait);
    throw;
  }
  retire(*server, kRetireWait);
}

}  // namespace zivora::table_server
