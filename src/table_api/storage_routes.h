#pragma once
// The desktop routes of the media folder and of retention, and the guard of
// the whole "/api/v1/desktop/" family: only a request from this computer,
// and only while the configuration's `desktopMode` is true.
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
// ApiError 403 "Solo disponible en la mini PC local" for any path of the
// family refused by the guard.
std::optional<json::Value> storage_route(RequestHandler& handler, std::string_view method,
                                         const std::string& path, const json::Value& body);

}  // namespace zivora::table_api
