#include "common/config_flags.h"

namespace zivora {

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

}  // namespace zivora
