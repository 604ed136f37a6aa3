/*
 * Serves the owner's login, logout and settings requests, and redirects browsers without an owner
 * session from administration pages to the login page. The session token travels in a cookie:
 * owner_request obtains it from LocalOwner and sets it, and later requests hand it back for
 * checking. The gate only steers page loads, while the administration routes make their own owner
 * check.
 */
#include "services/table/table_api/owner_routes.h"

#include <algorithm>
#include <array>
#include <optional>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/origin_check.h"
#include "common/percent_encoding.h"
#include "services/table/table_api/handler.h"
#include "table/owner/local_owner.h"

namespace zivora::table_api {
namespace {

// The final slash is part of the match, so "/api/v1/owner" alone is not an owner path.
constexpr std::string_view kPrefix = "/api/v1/owner/";

constexpr std::array kGatedPages = {
    std::string_view("/configurar"),      std::string_view("/admin"),
    std::string_view("/actualizaciones"), std::string_view("/plov"),
    std::string_view("/almacenamiento"),  std::string_view("/apariencia"),
    std::string_view("/obs-admin"),       std::string_view("/instalar/admin"),
    std::string_view("/negocio"),
};

}  // namespace

bool owner_path(std::string_view path) { return path.starts_with(kPrefix); }

std::string owner_cookie(std::string_view token) {
  return "zivora_owner=" + std::string(token) + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
         (token.empty() ? "0" : std::to_string(owner::LocalOwner::session_seconds));
}

// For example, "/admin" gives "/propietario?returnTo=%2Fadmin".
std::string owner_login_location(std::string_view path) {
  return "/propietario?returnTo=" + percent_encoded(path);
}

bool owner_login_gate(RequestHandler& handler, std::string_view method, const std::string& path) {
  // False means the walk goes on, not that access was granted.
  if (method != "GET" && method != "HEAD") return false;
  if (std::find(kGatedPages.begin(), kGatedPages.end(), path) == kGatedPages.end()) return false;
  if (!handler.local_panel()) return false;
  const owner::LocalOwner& owner = *handler.store().local_owner;
  if (!owner.required() || owner.authenticated(handler.owner_token())) return false;
  handler.raw(302, "", "text/plain", method, {{"Location", owner_login_location(path)}});
  return true;
}

void RequestHandler::owner_request(std::string_view method, const std::string& path) {
  if (!local_panel()) throw ApiError(403, "Administración disponible solo en esta computadora.");
  owner::LocalOwner& owner = *store().local_owner;
  // Status is answered before the marker and origin checks below, which apply to the operations
  // that follow.
  if (method == "GET" && path.ends_with("/status")) {
    json(200, owner.status(owner_token()));
    return;
  }
  // Another site's page can neither set the marker nor forge the origin.
  if (method != "POST" || request_.header("X-Rur-Panel") != "1" ||
      !page_origin_or_none(request_.headers(), "http", true)) {
    throw ApiError(403, "Origen local requerido.");
  }
  const json::Value body = body_json();
  // The action is the last segment: "/api/v1/owner/login" gives "login". A slash is always found,
  // because owner_path has matched the prefix.
  const std::string_view action = std::string_view(path).substr(path.rfind('/') + 1);
  // Logout leaves this empty, and the shared ending then answers false and clears the cookie with
  // Max-Age=0.
  std::string token;
  if (action == "create") {
    token = owner.create(body);
  } else if (action == "login") {
    token = owner.login(body);
  } else if (action == "pin-login") {
    token = owner.login_pin(body);
  } else if (action == "pin-configure") {
    // Needs the current session's token and returns one that replaces the browser's cookie.
    token = owner.configure_pin(body, owner_token());
  } else if (action == "updates-configure") {
    // Returns early so the session cookie stays as it is; the shared ending would clear it, as
    // token is still empty.
    json(200, owner.configure_updates(body, owner_token()));
    return;
  } else if (action == "logout") {
    owner.logout(owner_token());
  } else {
    throw ApiError(404, "Operación no disponible.");
  }

  const std::string answer =
      token.empty() ? R"({"authenticated": false})" : R"({"authenticated": true})";
  http::Headers headers;
  headers.add("Set-Cookie", owner_cookie(token));
  headers.add("Content-Type", "application/json");
  headers.add("Content-Length", std::to_string(answer.size()));
  headers.add("Cache-Control", "no-store");
  // Marked first, so a failed send is not answered a second time.
  answered_ = true;
  if (!response_.send(200, headers, answer)) throw ClientGone();
}

}  // namespace zivora::table_api
