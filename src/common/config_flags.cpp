#include "common/config_flags.h"

#include <string>

#include "platform/errors.h"

namespace zivora {
namespace {

std::uint16_t port_of(const json::Value& config, const char* key, std::uint16_t fallback) {
  const auto found = config.find(key);
  if (found == config.end()) return fallback;
  const auto refused = [key] { return TypeError(std::string(key) + " debe ser un puerto"); };
  if (found->is_number_integer()) {
    const auto number = found->get<std::int64_t>();
    if (number < 0 || number > 65535) throw refused();
    return static_cast<std::uint16_t>(number);
  }
  if (!found->is_string()) throw refused();
  const std::string& text = found->get_ref<const std::string&>();
  if (text.empty()) return 0;
  if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) throw refused();
  const int number = std::stoi(text);
  if (number > 65535) throw refused();
  return static_cast<std::uint16_t>(number);
}

}  // namespace

bool desktop_mode(const json::Value& config) {
  if (!config.is_object()) return false;
  const auto found = config.find("desktopMode");
  return found != config.end() && json::truthy(*found);
}

bool managed(const json::Value& config) {
  if (!config.is_object()) return false;
  if (const auto found = config.find("desktopManagedNetwork"); found != config.end()) {
    return json::truthy(*found);
  }
  return desktop_mode(config);
}

std::uint16_t table_port(const json::Value& config) { return port_of(config, "port", 8765); }

std::uint16_t replay_port(const json::Value& config) { return port_of(config, "replayPort", 8766); }

std::uint16_t gateway_port(const json::Value& config) {
  return port_of(config, "gatewayPort", 8775);
}

}  // namespace zivora
