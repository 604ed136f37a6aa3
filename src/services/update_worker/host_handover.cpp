#include "services/update_worker/host_handover.h"

#include <thread>

#include "base/program/config.h"
#include "common/local_http.h"
#include "common/sqlite.h"
#include "contract/identity/file_lock.h"
#include "platform/errors.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "shared/host_control/host_contract.h"
#include "shared/updates/update_files.h"
#include "shared/updates/update_profile.h"

namespace zivora::update_worker {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int port_of(const json::Value& config) {
  const json::Value& value = config.at("port");
  const long port = value.is_string() ? std::stol(value.get<std::string>()) : value.get<long>();
  if (port < 1 || port > 65535) throw InvalidValue("port");
  return static_cast<int>(port);
}

bool text_equals(const json::Value& answer, const char* key, const std::string& expected) {
  const auto found = answer.find(key);
  return found != answer.end() && found->is_string() && found->get<std::string>() == expected;
}

}  // namespace

void wait_for_host(const json::Value& config, std::chrono::duration<double> lock_wait) {
  const fs::path data = config.at("dataDir").get<std::string>();
  { const auto proof = identity::file_lock(data / "desktop-host.lock", lock_wait); }
  if (platform::loopback_port_answers(static_cast<std::uint16_t>(port_of(config)), 500ms))
    throw updates::UpdateError("El servidor sigue abierto; se canceló la instalación");
  sqlite::OpenOptions options;
  options.busy_timeout = 5s;
  sqlite::Connection database = sqlite::Connection::open(data / "zud.avorir", options);
  if (database.query_one("SELECT 1 FROM sessions WHERE status IN "
                         "('starting','recording','closing','interrupted')")) {
    throw updates::UpdateError("Hay una sesión pendiente; se canceló la instalación");
  }
}

void start_host(const fs::path& install, const fs::path& config_path, const std::string& expected,
                const HostCheck& check) {
  const json::Value config = program::load_config(config_path);
  // A job taken up again after its worker was cut off may find the host it
  // had started running: that one is checked, a second would only wait for
  // its lock and end.
  if (!host_control::host_running(config)) {
    const fs::path log = updates::update_directory(config) / "restart.log";
    fs::create_directories(log.parent_path());
    platform::SpawnOptions options;
    options.in = platform::Redirect::null();
    options.out = platform::Redirect::append_to(log);
    options.err = options.out;
    options.cwd = install;
    platform::launch_detached({(install / updates::kProgramName).string(), "--service", "host",
                               "--config", config_path.string()},
                              options);
  }

  const int port = port_of(config);
  const http::Headers headers{
      {"Authorization", "Bearer " + config.at("apiToken").get<std::string>()},
      {"X-Rur-Panel", "1"},
      {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  for (int attempt = 0; attempt < check.tries; ++attempt) {
    json::Value answer;
    try {
      answer =
          http::json_request(port, "/api/v1/desktop/updates", std::nullopt, headers, check.timeout);
    } catch (const std::system_error&) {
      // Not up yet, refusing or too slow: ask again.
      std::this_thread::sleep_for(check.pause);
      continue;
    }
    if (!answer.is_object()) throw InvalidValue("La respuesta de la mesa no es un objeto");
    if (!expected.empty()) {
      if (!answer.contains("version"))
        throw InvalidValue("La respuesta de la mesa no tiene versión");
      if (!text_equals(answer, "version", expected))
        throw updates::UpdateError("La versión instalada no coincide con la publicación");
    }
    if (!text_equals(answer, "edition", updates::update_edition()))
      throw updates::UpdateError("La edición instalada no coincide con la publicación");
    if (!updates::build_profile().public_keys.empty()) {
      const auto trusted = answer.find("trustedPublisher");
      if (trusted == answer.end() || *trusted != true)
        throw updates::UpdateError("La versión nueva no conserva el actualizador firmado");
    }
    return;
  }
  throw updates::UpdateError("La versión instalada no pudo iniciar");
}

}  // namespace zivora::update_worker
