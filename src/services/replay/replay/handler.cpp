/*
 * Answers the replay service's HTTP requests and sets up the listener that receives them. Each
 * request gets its own Handler, whose dispatch() runs route() and turns what it throws into an
 * error answer. route() tries pages, delegated components and addresses that carry a token in
 * their path, and the first match wins. What remains goes to grant_routes(), which asks for a
 * valid grant before it looks at the path. Lasting state lives in the shared Replay object and the
 * services, not in the handler.
 */
#include "services/replay/replay/handler.h"

#include <map>
#include <system_error>

#include "base/program/program_paths.h"
#include "common/api_error.h"
#include "common/file_bytes.h"
#include "common/form_query.h"
#include "common/gateway_client.h"
#include "common/http_responses.h"
#include "common/origin_check.h"
#include "common/panel_cookie.h"
#include "common/problem_log.h"
#include "common/refusal_page.h"
#include "common/request_body.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "services/replay/obs/installation.h"
#include "services/replay/replay_core/frame_index.h"
#include "services/replay/replay_core/live_frames.h"
#include "services/replay/replay_core/quick_replay.h"
#include "services/replay/replay_core/replay_error.h"
#include "services/replay/scoreboard/scoreboard.h"
#include "services/replay/table_screens_replay/table_live.h"
#include "services/replay/table_screens_replay/table_review.h"
#include "shared/player_flags/player_flags.h"

namespace zivora::replay {
namespace fs = std::filesystem;
namespace {

// The same limit goes to the listener and to post_body(), so the two agree on the largest body.
constexpr std::size_t kMaxPostBody = 4096;
constexpr const char* kInvalid = "Solicitud inválida";
constexpr const char* kForeignOrigin = "Origen no autorizado";
// The diagnostic fields an OBS output page may report, in report order.
constexpr const char* kDiagnosticFields[] = {"ready",     "error",     "paused",  "position",
                                             "mode",      "mp4",       "webm",    "revision",
                                             "liveReady", "playError", "frameAge"};
constexpr std::size_t kMaxDiagnosticText = 120;

struct PageFile {
  const char* path;
  const char* file;
};
// The path must equal an entry exactly, which is why "/instalar" is listed with and without its
// slash. The file name comes from this table and not from the request, so a path cannot reach
// other files in the web directory.
constexpr PageFile kPages[] = {
    {"/game-art-v2.webp", "game-art-v2.webp"},
    {"/standby-carom-v2.webp", "standby-carom-v2.webp"},
    {"/theme.js", "theme.js"},
    {"/theme.css", "theme.css"},
    {"/", "replay.html"},
    {"/salida", "replay.html"},
    {"/replay.js", "replay.js"},
    {"/access-link.js", "access-link.js"},
    {"/page-common.js", "page-common.js"},
    {"/replay.css", "replay.css"},
    {"/instalar", "install.html"},
    {"/instalar/", "install.html"},
    {"/instalar/admin", "install-admin.html"},
    {"/install.js", "install.js"},
    {"/install.css", "install.css"},
    {"/marcador", "score.html"},
    {"/score.js", "score.js"},
    {"/score.css", "score.css"},
    {"/touch-keyboard.js", "touch-keyboard.js"},
    {"/touch-keyboard.css", "touch-keyboard.css"},
    {"/app-icon.png", "app-icon.png"},
};

// Any other ending counts as CSS, so a new kind of file in kPages needs its own line here.
std::string content_type(std::string_view file) {
  if (file.ends_with(".webp")) return "image/webp";
  if (file.ends_with(".png")) return "image/png";
  if (file.ends_with(".html")) return "text/html; charset=utf-8";
  if (file.ends_with(".js")) return "text/javascript";
  return "text/css";
}

// The token between a prefix and a suffix of the path, when the path has
// that form.
std::optional<std::string> path_token(const std::string& path, std::string_view prefix,
                                      std::string_view suffix) {
  // The size test keeps the subtraction below from wrapping when prefix and suffix would overlap.
  // "/frame/abc.jpg" has 14 characters and yields substr(7, 14 - 7 - 4) = "abc". "/frame/.jpg"
  // yields an empty token, not nullopt, and slashes inside the token are kept.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
      path.size() < prefix.size() + suffix.size())
    return std::nullopt;
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

// Numbers are measured by their printed form and strings in characters, not bytes. Null, arrays
// and objects never fit.
bool diagnostic_value_fits(const json::Value& value) {
  if (value.is_boolean()) return true;
  if (value.is_number()) return json::answer_text(value).size() <= kMaxDiagnosticText;
  if (!value.is_string()) return false;
  return character_count(value.get_ref<const std::string&>()) <= kMaxDiagnosticText;
}

}  // namespace

// The outer try is needed because refuse() writes to the client too: an exception thrown inside
// one catch clause is not seen by the clauses beside it. The clauses for JSON and system errors
// must stay ahead of std::exception, their base, or they would never be chosen.
void Handler::dispatch(const std::string& method) {
  try {
    try {
      route(method);
    } catch (const ReplayError& error) {
      refuse(error.status, error.message);
    } catch (const ApiError& error) {
      refuse(error.status(), error.message());
    } catch (const InvalidValue&) {
      refuse(422, kInvalid);
    } catch (const TypeError&) {
      refuse(422, kInvalid);
    } catch (const nlohmann::json::exception&) {
      refuse(422, kInvalid);
    } catch (const ClientGone&) {
      return;
    } catch (const std::system_error& error) {
      // These three codes mean that the other side closed the connection, so there is nothing to
      // answer or log. Any other system error ends in the 503.
      if (error.code() == std::errc::broken_pipe || error.code() == std::errc::connection_reset ||
          error.code() == std::errc::connection_aborted)
        return;
      unavailable(method);
    } catch (const std::exception&) {
      unavailable(method);
    }
  } catch (const ClientGone&) {
    // Nobody is left to read the error answer.
  }
}

// The answer names no cause, so the log does.
void Handler::unavailable(const std::string& method) {
  // Must run inside a catch clause, since the message is read from the exception in flight.
  // Logging comes first because refuse() can throw when the client has left. Paths such as
  // "/live/TOKEN.mjpg" contain grant tokens, hence the filter on both parts.
  log_problem(method + " " + without_tokens(request.path()),
              without_tokens(current_exception_message()));
  refuse(503, kUnavailable);
}

// A browser that opened the address shows the message as a page.
void Handler::refuse(int status, const std::string& message) {
  if (asks_for_page(request.header("Accept"))) {
    send(status, refusal_page(message), std::string(kRefusalPageType));
  } else {
    send(status, json::Value{{"error", message}});
  }
}

// A path served for GET only matches nothing here when it is posted; it falls through to
// grant_routes(), where even a valid grant ends in the 403.
void Handler::route(const std::string& method) {
  const std::string& path = request.path();
  const bool get = method == "GET";

  if (path == "/api/v1/theme" && get) {
    send(200, replay.quick->request("/api/v1/theme"));
    return;
  }
  if (get) {
    if (const auto asset = player_flags::flag_asset(path)) {
      send(200, read_file_bytes(asset->file), asset->content_type);
      return;
    }
    for (const PageFile& page : kPages) {
      if (path == page.path) {
        send(200, read_file_bytes(program::ROOT() / "web" / page.file), content_type(page.file));
        return;
      }
    }
  }
  // This branch and the installation one are entered for either method, so they pass the method
  // on; the branches for GET alone do not.
  if (path.starts_with("/api/score/")) {
    service_.scoreboard->handle(*this, method, path);
    return;
  }
  if (get && (path.starts_with("/api/table-review/") || path.starts_with("/table-review-media/"))) {
    service_.table_review->handle(*this, path);
    return;
  }
  if (get && path.starts_with("/device-live/")) {
    service_.table_live->handle(*this, path);
    return;
  }
  if (path == "/device-frame.jpg" && get) {
    // The table comes from the actor the scoreboard recognises, not from anything in the address.
    const std::string table = service_.scoreboard->actor(*this, true).table;
    send(200, *replay.quick->table_frame(table), "image/jpeg");
    return;
  }
  if (path.starts_with("/api/install/") || path.starts_with("/api/install-admin/") ||
      path == "/instalar/coleccion.json" || path == "/instalar/instrucciones.txt") {
    service_.installation->handle(*this, method, path);
    return;
  }
  if (path == "/health" && get) {
    send(200, json::Value{{"service", "rur-replay"}, {"status", "ok"}});
    return;
  }
  if (get) {
    // A token in the path lets a plain image or video element load the address, as such elements
    // cannot send an Authorization header.
    if (const auto token = path_token(path, "/frame/", ".jpg")) {
      const auto picture = replay.quick->feed(*token)->snapshot();
      send(200, *picture, "image/jpeg");
      return;
    }
    if (path.starts_with("/replay-media/")) {
      // The expected form is "/replay-media/TOKEN/CLIP.webm", three segments; cutting the 5
      // characters of ".webm" from "abc.webm" leaves the clip id "abc".
      const std::vector<std::string> pieces = path_segments(path);
      if (pieces.size() != 3 || !pieces[2].ends_with(".webm"))
        throw ReplayError(404, "Clip no disponible");
      const std::string token = pieces[1];
      const Grant grant = replay.auth(token);
      const std::string cid = pieces[2].substr(0, pieces[2].size() - 5);
      // The result is dropped: the call stands here so that it can throw before an id taken from
      // the address is used to find a file.
      replay.clip(grant, cid);
      const fs::path file = replay.quick->webm_path(cid);
      // With an error code, a file that cannot be examined counts as missing and gives the 404
      // instead of an exception and a 503.
      std::error_code error;
      if (!fs::is_regular_file(file, error)) throw ReplayError(404, "Clip no preparado");
      // Runs auth() anew on each call instead of relying on the grant found above. The token is
      // captured by value, and only a ReplayError means false; other exceptions pass through.
      const auto still_valid = [this, token] {
        try {
          replay.auth(token);
          return true;
        } catch (const ReplayError&) {
          return false;
        }
      };
      http::file(request, response, file, "video/webm", method, {}, still_valid);
      return;
    }
    if (const auto token = path_token(path, "/live/", ".mjpg")) {
      replay.quick->feed(*token)->serve(*this);
      return;
    }
  }
  grant_routes(method);
}

void Handler::grant_routes(const std::string& method) {
  const std::string& path = request.path();
  std::string token = request.header("Authorization");
  // The prefix is matched with its exact case, and a header without it is taken whole as the
  // token. auth() comes before any path test, so a bad token is refused the same way for known and
  // unknown paths.
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  const Grant grant = replay.auth(token);

  if (method == "GET") {
    if (path == "/api/frame-index") {
      // The clip is the one in the grant's current state, so the client cannot choose another. The
      // answer carries its id so that the reader can tell which clip the index describes.
      const json::Value state = replay.current(grant);
      const json::Value clip = replay.clip(grant, state["clipId"]);
      const std::string cid = clip.at("id").get<std::string>();
      const fs::path copy = replay.quick->webm_path(cid);
      std::error_code error;
      // The WebM copy is preferred when it exists; otherwise the index is made from the clip's own
      // file.
      const fs::path file = fs::is_regular_file(copy, error) ? copy : replay.clip_file(cid);
      json::Value record = replay.frame_index().request(file);
      record["clipId"] = cid;
      send(200, record);
      return;
    }
    if (path == "/api/catalog") {
      send(200, json::Value{{"name", grant.name},
                            {"tableId", grant.table_id},
                            {"clips", replay.clips(grant, token)}});
      return;
    }
    if (path == "/api/state") {
      send(200, replay.current_playable(grant));
      return;
    }
    if (path == "/api/diagnostic") {
      send(200, replay.diagnostic(grant.id));
      return;
    }
  }
  if (method == "POST" && (path == "/api/control" || path == "/api/diagnostic")) {
    const json::Value body = post_body();
    if (path == "/api/diagnostic") {
      // contains() must come first, because reading a missing key of a const JSON object is
      // undefined. A report without `obs` set to true is acknowledged below but not stored.
      if (body.contains("obs") && body["obs"] == true) {
        json::Value record = json::Value::object();
        for (const auto& [name, value] : body.items()) {
          bool listed = false;
          for (const char* field : kDiagnosticFields) listed |= name == field;
          // Unlisted or oversized fields are dropped without refusing the report: {"obs": true,
          // "ready": true, "other": 1} stores only `ready` and the time added below.
          if (listed && diagnostic_value_fits(value)) record[name] = value;
        }
        record["seen"] = unix_now();
        replay.store_diagnostic(grant.id, std::move(record));
      }
      send(200, json::Value{{"ok", true}});
      return;
    }
    // A missing action becomes null, matches none of the names below and reaches command() with
    // the whole body.
    const json::Value action = body.value("action", json::Value());
    if (action == "warm" || action == "cool") {
      const bool prepared = replay.quick->feed(token)->warm(action == "warm" ? 30 : 0);
      send(200, json::Value{{"prepared", prepared}});
      return;
    }
    if (action == "recent") {
      const json::Value state = replay.current(grant);
      const json::Value revision = body.value("revision", json::Value());
      // The client must name the revision it last saw. With the state at 7, a body with 6 or with
      // no revision gets the 409, while 7 and 7.0 both pass because the comparison is made as
      // doubles.
      if (!revision.is_number() || revision.get<double>() != state["revision"].get<double>())
        throw ReplayError(409, "El control cambió; vuelve a intentar");
      send(200, replay.quick->recent(grant, token, body.value("seconds", json::Value(15))));
      return;
    }
    send(200, replay.command(grant, body));
    return;
  }
  throw ReplayError(403, "No hay acceso a grabación ni administración");
}

json::Value Handler::post_body() {
  // Another site's page cannot add this header without the browser asking this server first. A
  // request without Origin passes on the marker alone, and both tests run before the body is read.
  if (request.header("X-Rur-Replay") != "1") throw ReplayError(403, kForeignOrigin);
  const std::string origin = request.header("Origin");
  if (!origin.empty() && !origin_names_host(origin, request.header("Host")))
    throw ReplayError(403, kForeignOrigin);
  json::Value body;
  try {
    // A length outside 1 to 4096 bytes gives 413, a broken body 400, and any other refusal becomes
    // InvalidValue, which dispatch() answers with 422.
    body = http::read_json_body(request, {1, std::int64_t(kMaxPostBody)});
  } catch (const http::BodyRefusal& refusal) {
    if (refusal.out_of_range()) throw ReplayError(413, kInvalid);
    if (refusal.broken()) throw ReplayError(400, kInvalid);
    throw InvalidValue(kInvalid);
  }
  if (!body.is_object()) throw ReplayError(422, kInvalid);
  return body;
}

http::ServerOptions listener_options(const std::string& host, std::uint16_t port,
                                     const json::Value& config) {
  http::ServerOptions options;
  options.host = host;
  options.port = port;
  options.methods = {"GET", "POST"};
  options.server_header = "rur-replay";
  options.read_body_first = false;
  options.body_limit = kMaxPostBody;
  // A missing or non-string `apiToken` gives an empty key instead of throwing. The key is worked
  // out once here and copied into the callback, which therefore does not depend on `config`
  // staying alive.
  const auto token = config.find("apiToken");
  const std::string gateway_key = token != config.end() && token->is_string()
                                      ? gateway_key_value(token->get_ref<const std::string&>())
                                      : std::string();
  options.client_of = [gateway_key](const http::Request& request) {
    return gateway_client(request, gateway_key);
  };
  // A head that does not parse, or is too large, is refused as the routes
  // refuse; the 501 to another method keeps the server's form.
  options.refusal = [](const http::Request&, int status, http::Response& response) {
    // Returning without sending leaves the answer to the server. No Handler exists at this point,
    // so the JSON is built directly and the Accept header plays no part.
    if (status != 400 && status != 429 && status != 431) return;
    const std::string body = json::answer_text(json::Value{
        {"error", status == 429 ? std::string(http::kShareRefusalText) : std::string(kInvalid)}});
    response.send(status, whole_answer_headers("application/json", body.size()), body);
  };
  return options;
}

http::Handler listener_handler(Replay& replay) {
  // The replay object is held by reference and must outlive the listener that uses this callback.
  return [&replay](http::Request& request, http::Response& response) {
    Handler handler(replay, request, response);
    handler.dispatch(request.method());
  };
}

}  // namespace zivora::replay
