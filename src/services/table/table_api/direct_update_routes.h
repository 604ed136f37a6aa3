#pragma once
// The direct-update API of the table's own touch monitor, under
// "/api/v1/device/desktop/updates": a reduced update status, and once the
// local administrator has consented on this computer, check, apply,
// install and cancel of the publication the table is configured for.
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

inline constexpr std::string_view kDirectUpdatesPrefix = "/api/v1/device/desktop/updates";

// Answers one request of the authenticated `display` or raises ApiError:
// 403 to any caller but the local monitor, 404 for other methods and
// operations, 403 without consent, 422 for a non-empty body.
void direct_update_request(RequestHandler& handler, std::string_view method,
                           const std::string& path, const json::Value& body,
                           const json::Value& display);

}  // namespace zivora::table_api
