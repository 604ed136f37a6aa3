#pragma once
// The point-of-sale routes of the table server: the local panel's Plov
// administration under "/api/v1/plov-admin/" and the occupancy-event routes
// under "/api/v1/integrations/korvane/" that the stand-alone observer calls
// with the administrator token.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

// The answer's value, or nothing when the path is none of:
//   GET  /api/v1/plov-admin/status      identity, links, control mode, address
//   POST /api/v1/plov-admin/pairing     a pairing code
//   POST /api/v1/plov-admin/revoke      revokes the link {"id"}
//   POST /api/v1/plov-admin/control    changes the control mode {"mode"}
//   POST /api/v1/integrations/korvane/events           the occupancy intake
//   GET  /api/v1/integrations/korvane/bridge           the observer's status
//   GET  /api/v1/integrations/korvane/occupancies/{O}  the occupancy's session
// Any other path under "/api/v1/plov-admin/" is 404 "Opción no disponible";
// that family answers only the local panel.
std::optional<json::Value> pos_route(RequestHandler& handler, std::string_view method,
                                     const std::string& path, const json::Value& body);

}  // namespace zivora::table_api
