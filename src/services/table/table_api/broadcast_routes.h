#pragma once
// The table server's read-only routes for viewers holding a grant, its
// internal capture address, and the administration of viewer grants.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::table_api {

class RequestHandler;

// Whether the dispatch hands the path to broadcast_request: it begins with
// "/api/v1/broadcast/", "/broadcast-media/" or "/capture/". These routes
// test their own credentials, so no other credential is looked at first.
bool broadcast_path(std::string_view path);

// "/capture/<key>.ts" for readers on this computer, the connect route that
// sets the `rur_broadcast` cookie, "/broadcast-media/<token>/live.ts" and
// "/broadcast-media/<token>/<clip id>.mp4", and the grant's clip catalog.
// Writes the answer itself or raises ApiError.
void broadcast_request(RequestHandler& handler, std::string_view method, const std::string& path);

// "/api/v1/broadcast-grants": list (GET), issue (POST) and
// ".../<id>/revoke" (POST), behind the administration credentials. The
// answer's value, or nothing when the request is not one of these routes.
std::optional<json::Value> grant_route(RequestHandler& handler, std::string_view method,
                                       const std::string& path, const json::Value& body);

}  // namespace zivora::table_api
