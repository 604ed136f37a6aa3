#include "services/desktop/first_run.h"

#include "base/program/build_constants.h"
#include "base/program/config.h"
#include "base/program/program_paths.h"
#include "base/venue_network/venue_network.h"
#include "common/config_flags.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"

namespace zivora::desktop {
namespace fs = std::filesystem;
namespace {

constexpr int kFirstPort = 8765;

json::Value first_run_values(const fs::path& folder) {
  json::Value config = {{"host", "127.0.0.1"},           {"port", kFirstPort},
                        {"replayHost", "127.0.0.1"},     {"replayPort", 8766},
                        {"gatewayHost", "0.0.0.0"},      {"gatewayPort", 8775},
                        {"tableId", "mesa-01"},          {"source", "testsrc"},
                        {"apiToken", random_token()},    {"dataDir", (folder / "data").string()},
                        {"minimumFreeMB", 2048},         {"shareHours", 24},
                        {"controlMode", "standalone"},   {"desktopMode", true},
                        {"desktopManagedNetwork", true}, {"desktopConfigured", false},
                        {"replayEnabled", false}};
  if (program::LABORATORY_BUILD) {
    // This build carries no built-in Center profile.
    config["laboratory"] = true;
    config["port"] = 18865;
    config["replayPort"] = 18866;
    config["gatewayPort"] = 18875;
    config["gatewayHost"] = "127.0.0.1";
    config["discoveryEnabled"] = false;
    config["desktopManagedNetwork"] = false;
  }
  std::error_code error;
  if (program::COMPILED() && fs::is_regular_file(program::ROOT() / "ffmpeg", error))
    config["ffmpeg"] = (program::ROOT() / "ffmpeg").string();
  if (!program::LABORATORY_BUILD) {
    const auto address = venue::local_ip();
    if (address && !address->starts_with("127.")) {
      config["lanHost"] = *address;
      config["publicBaseUrl"] = "http://" + *address + ":" + std::to_string(kFirstPort);
    }
  }
  return config;
}

}  // namespace

json::Value initialize(const fs::path& config_path) {
  const fs::path path = fs::absolute(config_path);
  const fs::path folder = path.parent_path();
  fs::create_directories(folder);
  {
    const auto guard = identity::file_lock(folder / "initialize.lock");
    if (!fs::exists(path)) {
      fs::create_directories(folder / "data");
      identity::atomic_json(path, first_run_values(folder));
    }
  }
  return program::load_config(path);
}

json::Value refresh_network(const fs::path& config_path, const json::Value& config) {
  if (!managed(config)) return config;
  json::Value copy = json::Value::object();
  for (const auto& [key, value] : config.items()) {
    if (!key.starts_with("_")) copy[key] = value;
  }
  const auto address = venue::local_ip();
  const json::Value& port = config.at("port");
  const std::string port_text = port.is_string() ? port.get<std::string>() : port.dump();
  copy.erase("lanHost");
  copy["publicBaseUrl"] = "http://127.0.0.1:" + port_text;
  if (address && !address->starts_with("127.")) {
    copy["lanHost"] = *address;
    copy["publicBaseUrl"] = "http://" + *address + ":" + port_text;
  }
  identity::atomic_json(config_path, copy);
  return program::load_config(config_path);
}

}  // namespace zivora::desktop
