#pragma once
// The privacy register's two ways in.
//
// The local monitor's privacy API under "/api/v1/device/desktop/privacy",
// for the privacy page of the table's own touch monitor with a live ADM
// session (display_request hands these paths over once the display is
// authenticated):
//   GET  .../privacy                {preferences, requests, holds}
//   GET  .../privacy/sessions       this table's sessions not scheduled for
//                                   deletion, newest first: [{id, created, status}]
//   GET  .../privacy/documents      the approved video-notice documents
//   POST .../privacy/preferences    save
//   POST .../privacy/requests       request
//   POST .../privacy/request-state  update of the body's `id`
//   POST .../privacy/hold           hold
//   POST .../privacy/print-notice   the notice page as "Aviso-videograbacion.html"
// Refusals: 403 for anyone but a local request of the registered monitor,
// 401 without the owner's session, 404 for any other action.
//
// The desktop routes "/api/v1/desktop/privacy" and its four POST actions
// (no sessions, documents or notice), behind the desktop family's guard.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::owner {
class PrivacyControls;
}

namespace zivora::table_api {

class RequestHandler;

inline constexpr std::string_view kPrivacyPrefix = "/api/v1/device/desktop/privacy";

// Writes the answer of the monitor's privacy API or raises ApiError.
void handle_privacy(RequestHandler& handler, std::string_view method, const std::string& path,
                    const json::Value& body, const json::Value& display);

// The operations both ways share, by action ("" is the overview); nothing
// for any other action or method.
std::optional<json::Value> privacy_operation(owner::PrivacyControls& privacy,
                                             std::string_view method, std::string_view action,
                                             const json::Value& body);

}  // namespace zivora::table_api
