#pragma once
// The table server's face of the local administrator "ADM": the owner routes
// under "/api/v1/owner/" (RequestHandler::owner_request), the `zivora_owner`
// session cookie they set, and the owner login gate in front of the
// administration pages.
#include <string>
#include <string_view>

namespace zivora::table_api {

class RequestHandler;

// Whether the dispatch hands the path to owner_request, before any other
// decision and whatever the method.
bool owner_path(std::string_view path);

// The Set-Cookie value carrying an owner token for the session's 900 s; the
// empty token clears the cookie (Max-Age 0).
std::string owner_cookie(std::string_view token);

// Where the gate sends a browser without an owner session: the owner page,
// with the requested path percent-encoded as `returnTo` (only letters,
// digits and "-._~" stay as they are).
std::string owner_login_location(std::string_view path);

// The owner login gate: a local GET or HEAD of an administration page,
// while the owner login is required and the request holds no live owner
// session, is answered 302 to the owner page. True when it answered.
bool owner_login_gate(RequestHandler& handler, std::string_view method, const std::string& path);

}  // namespace zivora::table_api
