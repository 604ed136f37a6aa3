#pragma once
// The OBS laptop and Center administration under "/api/v1/desktop/obs-",
// for this computer only (else ApiError 403 "Solo disponible en la mini PC
// local"); the route is chosen by the end of the path:
//   GET  …obs-central    {"available"}: whether central mapping can be offered
//   POST …obs-codes      an install code for a laptop or a Center (OBSLocal)
//   GET  …obs-grants     the viewer grants, each with `centerRecording`
//   POST …obs-recording  {"id", "allowed"}: a grant's automatic Center
//                        recording (CenterCapture::permit)
//   POST …obs-revoke     {"id"}: revokes a viewer grant
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

// The answer's value; nothing outside the family or for a path of it that
// no route here answers.
std::optional<json::Value> obs_admin_route(RequestHandler& handler, std::string_view method,
                                           const std::string& path, const json::Value& body);

}  // namespace zivora::table_api
