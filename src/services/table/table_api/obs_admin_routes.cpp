/*
 * Answers the administration's OBS requests by joining the viewer grants of the broadcast
 * component with the recording permissions of CenterCapture. It refuses by throwing ApiError and
 * returns an empty optional to let the next route family try the path.
 */
#include "services/table/table_api/obs_admin_routes.h"

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "services/table/table_api/handler.h"
#include "services/table/table_lease/center_capture.h"
#include "table/capture/broadcast.h"

namespace zivora::table_api {

std::optional<json::Value> obs_admin_route(RequestHandler& handler, std::string_view method,
                                           const std::string& path, const json::Value& body) {
  if (!path.starts_with("/api/v1/desktop/obs-")) return std::nullopt;
  if (!handler.local_panel()) throw ApiError(403, "Solo disponible en la mini PC local");
  table_lease::CenterCapture* leases = table_lease::CenterCapture::of(handler.store());
  // Without a CenterCapture the whole family steps aside, even the routes that do not use it.
  if (!leases) return std::nullopt;
  if (method == "GET" && path.ends_with("obs-grants")) {
    json::Value grants = handler.store().broadcast->list();
    // The flag is added to this local list just for the answer.
    for (json::Value& grant : grants) {
      grant["centerRecording"] = leases->allowed(grant.at("id").get<std::string>());
    }
    return grants;
  }
  if (method == "POST" && path.ends_with("obs-recording")) return leases->permit(body);
  if (method == "GET" && path.ends_with("obs-central")) {
    // Central mapping needs the table's Center link.
    return json::Value{{"available", handler.store().table_center_link != nullptr}};
  }
  // While no issuer is set the condition fails and the request ends at the final nullopt. A
  // missing LAN origin is passed on as "".
  if (method == "POST" && path.ends_with("obs-codes") && handler.server().obs_codes()) {
    return handler.server().obs_codes()(body, handler.server().lan_address().value_or(""));
  }
  if (method == "POST" && path.ends_with("obs-revoke")) {
    // A missing id becomes null and so gets the same 404 as a number would.
    const json::Value id = body.value("id", json::Value());
    // No grant has an identifier that is not text.
    if (!id.is_string()) throw ApiError(404, "Acceso no encontrado");
    return handler.store().broadcast->revoke(id.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace zivora::table_api
