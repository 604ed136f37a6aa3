#pragma once
// The administration routes of the table screens and the control mode.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

// The answer's value, or nothing when the path is none of:
//   GET  /api/v1/devices              every paired display
//   POST /api/v1/devices/pairing      a pairing code
//   POST /api/v1/devices/{D}/revoke   revokes a display
//   GET  /api/v1/settings/control     {"mode"}
//   POST /api/v1/settings/control     changes the mode ({"mode"} in the body)
std::optional<json::Value> device_route(RequestHandler& handler, std::string_view method,
                                        const std::string& path, const json::Value& body);

}  // namespace zivora::table_api
