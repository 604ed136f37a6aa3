#pragma once
// The desktop routes of the media folder and of retention, reached through
// the guard of the "/api/v1/desktop/" family (table_api/desktop_routes.h).
//   GET  /api/v1/desktop/storage               the media folder's status
//   POST /api/v1/desktop/storage/folder        the folder-choice dialog
//   POST /api/v1/desktop/storage/save          a new media folder
//   GET  /api/v1/desktop/retention             retention status
//   POST /api/v1/desktop/retention/estimate    status for other daily hours
//   POST /api/v1/desktop/retention/preview     what a policy would delete
//   POST /api/v1/desktop/retention/save        a policy, against its preview
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

// The answer's value, or nothing when the path is none of these routes.
std::optional<json::Value> storage_route(RequestHandler& handler, std::string_view method,
                                         const std::string& path, const json::Value& body);

}  // namespace zivora::table_api
