/*
 * Takes one HTTP request from a listener to its answer. handle builds a RequestHandler for that
 * request, dispatch runs walk inside the try block that turns exceptions into error answers, and
 * walk tries the path families in a fixed order, ending in administration, which demands a
 * credential before it reads a body. Code further down refuses a request by throwing, so it need
 * not write the error itself. Within a request, answered_ stops a second answer once one has
 * begun, and config_ keeps the configuration the same from the first step that asks for it to the
 * last.
 */
#include "services/table/table_api/handler.h"

#include <stdexcept>
#include <utility>

#include "assembly/sessions/store.h"
#include "base/program/build_constants.h"
#include "common/origin_check.h"
#include "common/refusal_page.h"
#include "common/secret_compare.h"
#include "contract/identity/identity_errors.h"
#include "platform/errors.h"
#include "services/table/table_api/broadcast_routes.h"
#include "services/table/table_api/client_credentials.h"
#include "services/table/table_api/clip_routes.h"
#include "services/table/table_api/desktop_routes.h"
#include "services/table/table_api/device_routes.h"
#include "services/table/table_api/obs_admin_routes.h"
#include "services/table/table_api/owner_routes.h"
#include "services/table/table_api/pages.h"
#include "services/table/table_api/pos_routes.h"
#include "table/owner/local_owner.h"
#include "table/setup/appearance.h"

namespace zivora::table_api {
namespace {

constexpr std::string_view kRefusedDocument = "El documento firmado fue rechazado";

}  // namespace

// player_flags_ is built from the member root_, since the parameter has already been moved from.
// This relies on root_ being declared before player_flags_ in the class.
Handler::Handler(sessions::Store& store, std::filesystem::path root)
    : store_(store), root_(std::move(root)), player_flags_(root_) {}

void Handler::prepare_listener(http::ServerOptions& options) {
  options.server_header = std::string(server_version);
  options.methods = {"GET", "HEAD", "POST"};
  options.read_body_first = false;
  // The lambda captures nothing, so the options may outlive any Handler.
  options.refusal = [](const http::Request&, int status, http::Response& response) {
    refuse_unread_request(response, status);
  };
}

void Handler::handle(http::Request& request, http::Response& response) {
  const std::string& method = request.method();
  if (method != "GET" && method != "HEAD" && method != "POST") {
    // Listeners refuse these themselves (prepare_listener); this keeps a
    // listener set up otherwise from routing them.
    response.send(501, {{"Content-Length", "0"}}, {});
    return;
  }
  RequestHandler(*this, request, response).dispatch(method);
}

RequestHandler::RequestHandler(const Handler& server, http::Request& request,
                               http::Response& response)
    : server_(server), request_(request), response_(response) {}

const json::Value& RequestHandler::config() {
  // The first call takes the snapshot and later calls reuse it. The returned reference stays good
  // as long as this RequestHandler, which shares ownership through config_.
  if (!config_) config_ = store().config();
  return *config_;
}

void RequestHandler::dispatch(std::string_view method) {
  // Each refusal carries its own answer; once an answer has begun nothing
  // else can be sent and the connection just ends.
  // A browser that opened the address shows the message as a page.
  auto answer = [&](int status, const json::Value& value) {
    if (answered_) return;
    // The client can also leave while the error is being written. A ClientGone thrown from inside
    // a catch block is not caught by its sibling blocks, so without this try it would leave
    // dispatch and skip the stop request at the end.
    try {
      if (asks_for_page(request_.header("Accept"))) {
        raw(status, refusal_page(value.at("error").get<std::string>()), kRefusalPageType, method);
      } else {
        json(status, value);
      }
    } catch (const ClientGone&) {
    }
  };
  try {
    walk(method, request_.path());
  } catch (const ClientGone&) {
  } catch (const identity::VerificationError& error) {
    // The client gets a fixed text plus the error's code; the detailed message of the failed
    // verification is not sent.
    answer(422, {{"error", kRefusedDocument}, {"code", error.code()}});
  } catch (const identity::IdentityError& error) {
    answer(422, {{"error", error.what()}, {"code", "server_key_unavailable"}});
  } catch (const ApiError& error) {
    answer(error.status(), {{"error", error.message()}});
  } catch (const InvalidValue&) {
    answer(422, {{"error", "Solicitud inválida"}});
  } catch (const TypeError&) {
    answer(422, {{"error", "Solicitud inválida"}});
  } catch (const json::Value::type_error&) {
    answer(422, {{"error", "Solicitud inválida"}});
  } catch (const json::Value::parse_error&) {
    answer(422, {{"error", "Solicitud inválida"}});
  } catch (const json::Value::out_of_range&) {
    // A key missing from a body or from the configuration.
    answer(422, {{"error", "Solicitud inválida"}});
  } catch (const std::invalid_argument&) {
    answer(422, {{"error", "Solicitud inválida"}});
  } catch (...) {
    // Neither the text nor the kind of the failure reaches the client; the
    // health recorder notes that one happened.
    if (store().performance) store().performance->event("server_unhandled_exception", "critical");
    answer(500, {{"error", "Error interno del servidor"}});
  }
  // Reached after a failure or a lost client too, because the blocks above let nothing through.
  // Stopping earlier could end the serving before this answer was written.
  if (stop_serving_after_answer_) server_.stop_serving();
}

void RequestHandler::walk(std::string_view method, const std::string& path) {
  // Order matters from here on: the first family that claims the path ends the walk, and what
  // nobody claims falls to administration with its credential checks.
  if (owner_path(path)) {
    owner_request(method, path);
    return;
  }
  if (serve_monitor_page(method, path)) return;
  // Must come before serve_page, which would otherwise hand out the administration page instead of
  // the redirect to the owner login.
  if (owner_login_gate(*this, method, path)) return;
  // Before any credential of the table server: a terminal holds only its
  // link token.
  if (path.starts_with("/api/v1/plov/")) {
    plov_request(method, path);
    return;
  }
  if (path == "/api/v1/theme" && method == "GET") {
    // For any client and without a credential: the standby screens of the
    // venue ask it before they are paired.
    json(200, {{"theme", store().appearance->status().at("standbyTheme")},
               {"version", std::string(program::DISPLAY_VERSION)}});
    return;
  }
  if (serve_page(method, path)) return;
  // While no adapter is set this test fails and the path goes on down the list.
  if (path.starts_with("/api/v1/obs-local/") && server_.obs_local()) {
    server_.obs_local()(*this, method, path);
    return;
  }
  if (broadcast_path(path)) {
    broadcast_request(*this, method, path);
    return;
  }
  if (path.starts_with("/api/v1/device/") || path.starts_with("/device-media/")) {
    display_request(method, path);
    return;
  }
  if (share_page_request(*this, method, path)) return;
  if (path == "/api/v1/panel/connect" && method == "POST") {
    panel_connect();
    return;
  }
  administration(method, path);
}

// Turns a browser on this computer into an administration panel.
void RequestHandler::panel_connect() {
  // Both are needed: the request must be local, and it must carry a marker header that an ordinary
  // link or form cannot add.
  if (!local_panel() || request_.header("X-Rur-Panel") != "1") {
    throw ApiError(403, "La conexión automática solo está disponible en esta computadora");
  }
  if (!page_origin_or_none(request_.headers(), "http")) throw ApiError(403, "Origen no permitido");
  constexpr std::string_view kBody = R"({"connected":true})";
  http::Headers headers;
  // The cookie lasts 28800 seconds, that is 8 hours. The answer is assembled by hand because the
  // json writer takes no extra headers.
  headers.add("Set-Cookie",
              "rur_panel=" + panel_cookie() + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");
  headers.add("Content-Type", "application/json");
  headers.add("Content-Length", std::to_string(kBody.size()));
  headers.add("Cache-Control", "no-store");
  // Set before sending, so that a send that fails halfway is not followed by an error answer on
  // the same connection.
  answered_ = true;
  if (!response_.send(200, headers, kBody)) throw ClientGone();
}

void RequestHandler::administration(std::string_view method, const std::string& path) {
  // A configuration without the key makes at() throw, which dispatch answers with 422, as it does
  // the TypeError below.
  const json::Value& token = config().at("apiToken");
  if (!token.is_string()) throw TypeError("apiToken must be text");
  bool bearer = constant_time_equals(request_.header("Authorization"),
                                     "Bearer " + token.get_ref<const std::string&>());
  bool panel = panel_authenticated();
  const owner::LocalOwner& owner = *store().local_owner;
  // A valid panel cookie is not enough while the owner login is required: the owner session is
  // asked for as well. The bearer token passes without either. This test precedes the general one
  // so that the person is told to log in as owner.
  if (!bearer && owner.required() && !owner.authenticated(owner_token())) {
    throw ApiError(401, "Entra como ADM en /propietario para administrar esta mesa.");
  }
  if (!bearer && !panel) throw ApiError(401, "Credencial requerida");
  // Browsers attach cookies by themselves but not a bearer token, so only requests that rely on
  // the cookie have to prove which page they come from.
  if (!bearer && method == "POST") {
    // A page of another site cannot set this header or forge its origin.
    if (request_.header("X-Rur-Panel") != "1") throw ApiError(403, "Cabecera del panel requerida");
    if (!page_origin_or_none(request_.headers(), "http"))
      throw ApiError(403, "Origen no permitido");
  }
  // The body is read only now, after the credentials have been accepted. Other methods give the
  // routes an empty object, so they can look up fields without a special case.
  json::Value body = method == "POST" ? body_json() : json::Value::object();
  std::optional<json::Value> value = administration_routes(method, path, body);
  // No value means there is nothing left to write here.
  if (value) json(200, *value);
}

std::optional<json::Value> RequestHandler::administration_routes(std::string_view method,
                                                                 const std::string& path,
                                                                 const json::Value& body) {
  // An empty optional passes the request to the next family, and the first value wins. A JSON null
  // still counts as a value, because the optional is tested and not its content. A refusal thrown
  // by one family ends the chain.
  std::optional<json::Value> value = obs_admin_route(*this, method, path, body);
  if (!value) value = clip_route(*this, method, path, body);
  if (!value) value = grant_route(*this, method, path, body);
  if (!value) value = pos_route(*this, method, path, body);
  if (!value) value = device_route(*this, method, path, body);
  if (!value) value = desktop_route(*this, method, path, body);
  if (!value) value = route(method, path, body);
  return value;
}

// Inner double slashes give empty parts: "/a//b/" is trimmed to "a//b" and yields "a", "", "b".
// The result is never an empty list, since "" and "/" both yield one empty string; callers may
// read the first part without a size check.
std::vector<std::string> split_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> parts;
  while (true) {
    const auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// The slash test keeps "/a/bc" from counting as under "/a/b". Give the prefix without a final
// slash: with "/a/" the path "/a/b" fails, because the character after the prefix is "b".
bool path_under(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Call it only with a path that path_under accepts for this prefix, as the prefix is cut off by
// length without being compared. Inner slashes stay: "/x/a/b//" under "/x" gives "a/b". The result
// points into the caller's text and must not outlive it.
std::string_view action_under(std::string_view path, std::string_view prefix) {
  path.remove_prefix(prefix.size());
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  path.remove_prefix(first);
  return path.substr(0, path.find_last_not_of('/') + 1);
}

}  // namespace zivora::table_api
