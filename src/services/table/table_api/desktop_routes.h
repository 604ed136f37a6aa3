#pragma once
// The "/api/v1/desktop/" family of administration routes, for the settings
// pages and the desktop services of this computer. Its guard comes first:
// only a request from this computer, and, but for the orderly stop that the
// host sends to any table server it runs, only while the configuration's
// `desktopMode` is true; otherwise ApiError 403 "Solo disponible en la mini
// PC local" for every path of the family, unknown ones too.
//   GET  /api/v1/desktop/startup    {"ready": true, "version": 1}
//   POST /api/v1/desktop/launch     {"token"}: a one-time launch token of the kiosk
//   POST /api/v1/desktop/shutdown   {"stopping": true}, then the orderly stop
//   POST /api/v1/desktop/exit       closes the kiosk window (close_desktop_window)
//   GET  /api/v1/desktop/appearance      the standby theme and scoreboard layout
//   POST /api/v1/desktop/appearance      saves them (setup/appearance.h)
//   GET  /api/v1/desktop/input-devices   {"physicalKeyboard"} (setup/keyboard_status.h)
// the privacy register's overview and operations (table_api/privacy_routes.h)
// and the media folder and retention routes (table_api/storage_routes.h).
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

// The family's common start; its routes are named by what follows it.
inline constexpr std::string_view kDesktopPrefix = "/api/v1/desktop/";

// The refusal of the business binding's routes (GET field-owner, POST
// field-owner/login and field-owner/logout) in an edition without it; the
// business page shows it in their place.
inline constexpr std::string_view kNoFieldOwner =
    "Vinculación de negocio no disponible en esta edición";

// The answer's value; nothing when the path is outside the family or when
// the guard passed and no route of the family matches (the caller's later
// routes then answer).
std::optional<json::Value> desktop_route(RequestHandler& handler, std::string_view method,
                                         const std::string& path, const json::Value& body);

}  // namespace zivora::table_api
