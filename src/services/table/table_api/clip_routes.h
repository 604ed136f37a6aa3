#pragma once
// The table server's routes of clip export and share links: the public
// share paths under "/s/", which need no credential, and the administration
// routes of a session's clips and of share links.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

// A GET or HEAD below "/s/": answers it and returns true; anything else
// returns false untouched. Comes before every credential check.
bool share_page_request(RequestHandler& handler, std::string_view method, const std::string& path);

// The clip routes among the administration routes: the answer's value, or
// nothing when the path is none of them.
//   GET  /api/v1/sessions/{S}/clips   the session's clip list
//   POST /api/v1/sessions/{S}/clips   an export request
//   POST /api/v1/sessions/{S}/share   a link to the session's clips
//   POST /api/v1/clips/{C}/share      a link to one clip
std::optional<json::Value> clip_route(RequestHandler& handler, std::string_view method,
                                      const std::string& path, const json::Value& body);

}  // namespace zivora::table_api
