#pragma once
// The local support API under "/api/v1/device/desktop/support", for the
// table's own touch monitor alone:
//   GET  ...                          {"settings", "reports"}
//   GET  .../alerts                   recent critical events in mode "ask"
//   POST .../heartbeat                the table page's playback heartbeat
//   POST .../prepare                  a new report's preview
//   POST .../settings                 the consent mode; needs ADM
//   GET  .../reports/<id>             a report's preview
//   POST .../reports/<id>/authorize   queued for delivery
//   POST .../reports/<id>/delete      {"deleted": true}
//   POST .../reports/<id>/download    the report's ZIP
// Any other action: 404 "Acción de diagnóstico no disponible.".
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

inline constexpr std::string_view kSupportPrefix = "/api/v1/device/desktop/support";

// The path itself or a path under it.
bool support_path(std::string_view path);

// Refuses every caller but a local request of the registered local monitor
// (403 "El diagnóstico se administra desde el monitor local de esta mesa."),
// unknown actions included; without an outbox 503; then answers the action
// or raises ApiError.
void support_request(RequestHandler& handler, std::string_view method, const std::string& path,
                     const json::Value& body, const json::Value& display);

}  // namespace zivora::table_api
