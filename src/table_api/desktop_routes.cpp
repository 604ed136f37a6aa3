/*
 * Answers the requests under the desktop prefix, for the local panel in desktop mode only. An
 * empty result tells the caller that the path lies outside the prefix; refusals are thrown as
 * ApiError.
 */
#include "table_api/desktop_routes.h"

#include "common/api_error.h"
#include "common/config_flags.h"
#include "discovery/desktop_access.h"
#include "sessions/store.h"
#include "setup/appearance.h"
#include "setup/keyboard_status.h"
#include "table_api/handler.h"
#include "table_api/storage_routes.h"

namespace zivora::table_api {
namespace {

constexpr std::string_view kDesktopPrefix = "/api/v1/desktop/";

}  // namespace

std::optional<json::Value> desktop_route(RequestHandler& handler, std::string_view method,
                                         const std::string& path, const json::Value& body) {
  if (!path.starts_with(kDesktopPrefix)) return std::nullopt;
  // Checked before the route is matched, so other clients get the same 403 for known and unknown
  // desktop paths.
  if (!handler.local_panel() || !desktop_mode(handler.config())) {
    throw ApiError(403, "Solo disponible en la mini PC local");
  }
  const std::string_view route = std::string_view(path).substr(kDesktopPrefix.size());
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (get && route == "startup") return json::Value{{"ready", true}, {"version", 1}};
  if (post && route == "launch") return json::Value{{"token", handler.store().desktop->issue()}};
  if (post && route == "exit") return handler.close_desktop_window();
  if (get && route == "appearance") return handler.store().appearance->status();
  if (post && route == "appearance") return handler.store().appearance->save(body);
  if (get && route == "input-devices") return setup::keyboard_status();
  if (post && route == "shutdown") {
    handler.stop_serving_after_answer();
    return json::Value{{"stopping", true}};
  }
  // What no line above matched, including a known route with another method, goes to the storage
  // routes with its full path, not the shortened one.
  return storage_route(handler, method, path, body);
}

}  // namespace zivora::table_api
