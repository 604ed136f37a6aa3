/*
 * Serves broadcast viewers and manages the grants they hold. broadcast_path picks out the requests
 * for broadcast_request, which admits each by its own credential: the capture key for the internal
 * stream, a token in the body for connecting, a token in the path for media, and the cookie set by
 * connecting for the catalog. grant_route separately lists, issues and revokes grants. The stream
 * methods at the end are what HandlerLiveResponder forwards to while the capture serves live
 * video.
 */
#include "services/table/table_api/broadcast_routes.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/origin_check.h"
#include "common/secret_compare.h"
#include "services/table/table_api/client_credentials.h"
#include "services/table/table_api/handler.h"
#include "table/capture/broadcast.h"
#include "table/capture/capture.h"
#include "table/clips/grant_catalog.h"

namespace zivora::table_api {
namespace {

constexpr std::string_view kConnectPath = "/api/v1/broadcast/connect";

// Lets the capture write to a client through its own LiveResponder interface. It keeps a reference
// to the handler, so it must not outlive the request; both uses below create it on the stack for
// one serve call.
class HandlerLiveResponder : public capture::LiveResponder {
 public:
  explicit HandlerLiveResponder(RequestHandler& handler) : handler_(handler) {}
  void raw(int status, std::string_view body, std::string_view mime,
           std::string_view method) override {
    handler_.raw(status, body, mime, method);
  }
  bool start_stream(int status, const http::Headers& headers,
                    std::chrono::milliseconds send_timeout) override {
    return handler_.start_stream(status, headers, send_timeout);
  }
  bool write_stream(std::string_view bytes) override { return handler_.write_stream(bytes); }

 private:
  RequestHandler& handler_;
};

void connect(RequestHandler& handler, capture::Broadcast& broadcast) {
  const http::Request& request = handler.request();
  const auto origin = request.headers().get("Origin");
  // A browser page of another origin cannot send this custom header without a preflight. A request
  // with no Origin passes on the header alone; one that has it must name this host.
  if (request.header("X-Rur-Broadcast") != "1" ||
      (origin && !origin_names_host(*origin, request.header("Host")))) {
    throw ApiError(403, "Origen no autorizado");
  }
  const json::Value body = handler.body_json();
  const auto token = body.find("token");
  // A body without a token is handed on as null, leaving the refusal to authenticate.
  const json::Value grant = broadcast.authenticate(token != body.end() ? *token : json::Value());

  const double left = grant.at("expires").get<double>() - unix_now();
  // Whole seconds, rounded down and at least 1: 90.7 s left gives 90, and 0.4 s gives 1, since
  // Max-Age=0 would make the browser delete the cookie at once.
  const auto max_age = std::max<long long>(1, static_cast<long long>(left));
  // The cookie carries the token itself, which the catalog route authenticates again on each
  // request. HttpOnly hides it from page scripts, and SameSite=Strict keeps it out of requests
  // that other sites start.
  const std::string cookie =
      "rur_broadcast=" + token->get<std::string>() +
      "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(max_age);
  handler.raw(200, R"({"connected":true})", "application/json", "POST", {{"Set-Cookie", cookie}});
}

}  // namespace

// The slash after "broadcast" matters: it keeps "/api/v1/broadcast-grants" out, which belongs to
// grant_route.
bool broadcast_path(std::string_view path) {
  return path.starts_with("/api/v1/broadcast/") || path.starts_with("/broadcast-media/") ||
         path.starts_with("/capture/");
}

void broadcast_request(RequestHandler& handler, std::string_view method, const std::string& path) {
  sessions::Store& store = handler.store();
  const std::vector<std::string> parts = split_path(path);

  // Reading the first part relies on the path having one, as those broadcast_path accepts do.
  if (parts.front() == "capture") {
    // Only a GET from loopback naming the current key gets the raw stream; HEAD is refused here,
    // unlike on the media paths. The comparison takes constant time so that its duration does not
    // tell how much of a guessed key matched.
    if (method != "GET" || parts.size() != 2 || handler.request().peer_address() != "127.0.0.1" ||
        !constant_time_equals(parts[1], store.capture->key + ".ts")) {
      throw ApiError(403, "Captura interna no autorizada");
    }
    HandlerLiveResponder responder(handler);
    store.capture->serve(responder, method);
    return;
  }

  // Stands ahead of the read-only check below, which would otherwise refuse this POST.
  if (path == kConnectPath && method == "POST") {
    connect(handler, *store.broadcast);
    return;
  }

  // Before any token is looked at.
  if (method != "GET" && method != "HEAD") {
    throw ApiError(403, "El acceso de transmisión es de solo lectura");
  }

  if (parts.front() == "broadcast-media" && parts.size() == 3) {
    const json::Value token = parts[1];
    // The grant is used without a test, so a refusal has to arrive as an exception. Being asked
    // first, it also means that the 404 for an unknown medium is reached only with an accepted
    // token.
    const json::Value grant = store.broadcast->authenticate(token);
    if (parts[2] == "live.ts") {
      const capture::Broadcast& broadcast = *store.broadcast;
      HandlerLiveResponder responder(handler);
      // The callback lets serve ask again whether the token still holds. It refers to locals, as
      // does the responder, so serve must be finished with both when it returns.
      store.capture->serve(responder, method,
                           [&broadcast, &token] { return broadcast.valid(token); });
      return;
    }
    if (parts[2].ends_with(".mp4")) {
      // The grant is asked again before every block: a revoked grant ends
      // a running download.
      const capture::Broadcast& broadcast = *store.broadcast;
      // Cutting four characters turns "abc.mp4" into the clip id "abc". The grant goes along, so
      // the lookup can depend on who asks.
      handler.file(clips::grant_clip(store, grant, parts[2].substr(0, parts[2].size() - 4)),
                   "video/mp4", method, {},
                   [&broadcast, &token] { return broadcast.valid(token); });
      return;
    }
    throw ApiError(404, "Medio no disponible");
  }

  const std::string cookie = capture::Broadcast::cookie_token(handler.headers());
  const json::Value holder = store.broadcast->authenticate(cookie);
  // HEAD passes the read-only check above but not this test, so a HEAD for the catalog ends in the
  // 403 below.
  if (path == "/api/v1/broadcast/catalog" && method == "GET") {
    json::Value catalog = clips::grant_catalog(store, *store.clips, holder, cookie);
    // The viewer page is titled with the table's name, as the table's own.
    catalog["tableName"] = table_name(handler.config());
    handler.json(200, catalog);
    return;
  }
  throw ApiError(403, "Acción no permitida para transmisión");
}

// An empty result means that no grant route matched, including a wrong method on the list path,
// and leaves the answer to the caller. "/api/v1/broadcast-grants/7/revoke" splits into five parts,
// and "7" is the id revoked.
std::optional<json::Value> grant_route(RequestHandler& handler, std::string_view method,
                                       const std::string& path, const json::Value& body) {
  capture::Broadcast& broadcast = *handler.store().broadcast;
  if (path == "/api/v1/broadcast-grants") {
    if (method == "GET") return broadcast.list();
    if (method == "POST") return broadcast.issue(body);
    return std::nullopt;
  }
  const std::vector<std::string> parts = split_path(path);
  if (method == "POST" && parts.size() == 5 && parts[0] == "api" && parts[1] == "v1" &&
      parts[2] == "broadcast-grants" && parts[4] == "revoke") {
    return broadcast.revoke(parts[3]);
  }
  return std::nullopt;
}

// --- the streamed answer of the live stream ----------------------------------

bool RequestHandler::start_stream(int status, const http::Headers& headers,
                                  std::chrono::milliseconds send_timeout) {
  // Set before the head is sent, so a start that fails counts as answered too.
  answered_ = true;
  if (!response_.start(status, headers)) return false;
  // Applied once the head is out, so it limits the stream's writes and not the head's.
  response_.set_write_timeout(send_timeout);
  return true;
}

bool RequestHandler::write_stream(std::string_view bytes) { return response_.write(bytes); }

}  // namespace zivora::table_api
