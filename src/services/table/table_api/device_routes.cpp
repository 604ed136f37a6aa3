/*
 * Matches the request's method and path to one operation on the store's devices and returns its
 * result, or nothing so that the caller can go on.
 */
#include "services/table/table_api/device_routes.h"

#include <vector>

#include "assembly/sessions/store.h"
#include "services/table/table_api/handler.h"
#include "table/discovery/devices.h"

namespace zivora::table_api {

std::optional<json::Value> device_route(RequestHandler& handler, std::string_view method,
                                        const std::string& path, const json::Value& body) {
  discovery::Devices& devices = *handler.store().devices;
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (get && path == "/api/v1/devices") return devices.list();
  if (path == "/api/v1/settings/control") {
    if (get) return json::Value{{"mode", devices.control_mode()}};
    // A body without mode passes null on, leaving the decision to set_control_mode.
    if (post) return devices.set_control_mode(body.value("mode", json::Value()));
  }
  if (post && path == "/api/v1/devices/pairing") return devices.issue(body);
  const std::vector<std::string> parts = split_path(path);
  // Exactly five parts: /api/v1/devices/D1/revoke revokes D1, and a longer path matches nothing.
  if (post && parts.size() == 5 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "devices" &&
      parts[4] == "revoke") {
    return devices.revoke(parts[3]);
  }
  return std::nullopt;
}

}  // namespace zivora::table_api
