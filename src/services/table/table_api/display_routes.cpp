// The table screens' routes: pairing, the screen's identity, starting and
// closing recordings in standalone control, and the newest session of the
// screen's own table with its recorded parts, timeline, clips, markers and
// share links, and the table's appearance. Every route but pairing and the
// local monitor's connection needs the display credential; the local monitor
// alone may close its kiosk window, ask whether a keyboard is attached and
// reach the privacy and support APIs.
#include <mutex>
#include <string>
#include <vector>

#include "table/clips/clip_service.h"
#include "common/api_error.h"
#include "common/config_flags.h"
#include "common/origin_check.h"
#include "common/utf8.h"
#include "table/discovery/desktop_access.h"
#include "table/discovery/devices.h"
#include "assembly/sessions/store.h"
#include "table/setup/appearance.h"
#include "table/setup/desktop_setup.h"
#include "table/setup/keyboard_status.h"
#include "services/table/table_api/direct_update_routes.h"
#include "services/table/table_api/handler.h"
#include "services/table/table_api/privacy_routes.h"
#include "services/table/table_api/support_routes.h"
#include "services/table/table_api/unreadable_recording.h"

namespace zivora::table_api {
namespace {

using discovery::Devices;

constexpr std::size_t kOccupancyLimit = 100;
constexpr const char* kNotForScreens = "Acción no permitida para una pantalla de mesa";
constexpr const char* kStandalone = "standalone";
// The pairing answer escapes every character of the name beyond ASCII.
constexpr json::WriteForm kEscapedAnswer{false, true, ", ", ": "};

// A page of another site can neither send the marker header nor forge the
// origin of the page that asks.
void check_marker_and_origin(const http::Request& request) {
  const std::string origin = request.header("Origin");
  const bool foreign = !origin.empty() && !origin_names_host(origin, request.header("Host"));
  if (request.header("X-Rur-Device") != "1" || foreign) {
    throw ApiError(403, "Origen o cabecera de pantalla inválido");
  }
}

bool session_route(const std::vector<std::string>& parts) {
  return parts.size() >= 5 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "device" &&
         parts[3] == "sessions";
}

// What a screen may ask of its session beyond closing it.
bool allowed_session_request(std::string_view method, const std::vector<std::string>& parts) {
  if (parts.size() == 5) return method == "GET";
  if (parts.size() != 6) return false;
  const std::string& action = parts[5];
  if (action == "timeline") return method == "GET";
  if (action == "clips" || action == "markers") return method == "GET" || method == "POST";
  if (action == "share") return method == "POST";
  return false;
}

std::string table_name(const json::Value& config) {
  const auto name = config.find("tableName");
  if (name != config.end() && json::truthy(*name)) return name->get<std::string>();
  return config.at("tableId").get<std::string>();
}

// The occupancy a screen names for its recording: text of 1 to 100
// characters, taken as it is.
std::string occupancy_of(const json::Value& body) {
  const auto given = body.find("occupancyId");
  if (given != body.end() && given->is_string()) {
    const auto length = code_point_count(given->get_ref<const std::string&>());
    if (length && *length >= 1 && *length <= kOccupancyLimit) return given->get<std::string>();
  }
  throw ApiError(422, "Identificador de partida requerido");
}

}  // namespace

http::Headers display_cookie_header(const std::string& credential) {
  return {{"Set-Cookie", std::string(discovery::kDisplayCookie) + "=" + credential +
                             "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                             (credential.empty() ? "0" : "31536000")}};
}

void RequestHandler::display_request(std::string_view method, const std::string& path) {
  const std::vector<std::string> parts = split_path(path);
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (post) check_marker_and_origin(request_);
  const json::Value body = post ? body_json() : json::Value::object();
  Devices& devices = *store().devices;

  if (post && path == "/api/v1/device/local") {
    // Refused before the token is looked at, so that it stays redeemable.
    if (!local_panel() || !desktop_mode(config())) {
      throw ApiError(403, "Vinculación local no disponible");
    }
    const auto token = body.find("token");
    const std::optional<std::string> credential =
        store().desktop->consume(token == body.end() ? json::Value() : *token);
    if (!credential) {
      throw ApiError(403, "El enlace local venció; abre Zivora Z9Q desde su acceso directo");
    }
    raw(200, R"({"connected":true})", "application/json", method,
        display_cookie_header(*credential));
    return;
  }

  if (post && path == "/api/v1/device/pair") {
    // Keyed by the screen, not by the gateway that relays every screen.
    const Devices::Pairing pairing = devices.pair(body, client_address());
    raw(200, json::write(pairing.display, kEscapedAnswer), "application/json", method,
        display_cookie_header(pairing.credential));
    return;
  }

  const json::Value display = devices.authenticate(headers());
  const std::string table = display.at("tableId").get<std::string>();
  // The kiosk of this computer, registered as its touch monitor.
  const auto local_monitor = [&] { return local_panel() && store().desktop->is_monitor(display); };

  if (get && path == "/api/v1/device/appearance") {
    json(200, store().appearance->status());
    return;
  }

  if (get && path == "/api/v1/device/me") {
    json::Value me = display;
    me["tableName"] = table_name(config());
    me["controlMode"] = devices.control_mode();
    me["localMonitor"] = local_monitor();
    json(200, me);
    return;
  }

  if (post && path == "/api/v1/device/desktop/exit") {
    if (!local_monitor()) throw ApiError(403, "Solo disponible en el monitor local");
    json(200, close_desktop_window());
    return;
  }

  if (get && path == "/api/v1/device/desktop/input-devices") {
    if (!local_monitor()) throw ApiError(403, "Solo disponible en el monitor local");
    json(200, setup::keyboard_status());
    return;
  }

  if (path_under(path, kPrivacyPrefix)) {
    handle_privacy(*this, method, path, body, display);
    return;
  }

  if (support_path(path)) {
    support_request(*this, method, path, body, display);
    return;
  }

  if (path_under(path, kDirectUpdatesPrefix)) {
    direct_update_request(*this, method, path, body, display);
    return;
  }

  if (post && path == "/api/v1/device/desktop/open-recordings") {
    if (!local_monitor()) throw ApiError(403, "Solo disponible en el monitor local");
    const auto found = body.find("sessionId");
    const json::Value sid = found == body.end() ? json::Value() : *found;
    if (!sid.is_null())
      devices.require_session(display, sid.is_string() ? sid.get<std::string>() : sid.dump());
    json(200, store().desktop_setup->open_recordings(sid));
    return;
  }

  if (post && path == "/api/v1/device/start") {
    json::Value started;
    {
      // The mode cannot change between the check and the start.
      std::lock_guard guard(store().lock);
      if (devices.control_mode() != kStandalone) {
        throw ApiError(403, "El inicio de grabación está controlado por Korvane");
      }
      const std::string occupancy = occupancy_of(body);
      const auto key = headers().get("Idempotency-Key");
      if (!key || key->empty()) throw ApiError(422, "Idempotency-Key requerido");
      const json::Value metadata = {{"externalInstallationId", "rur-standalone"},
                                    {"branchId", "local"},
                                    {"pointId", table},
                                    {"accountId", occupancy},
                                    {"occupancyId", occupancy}};
      // Keys of different screens never meet.
      started = store().start(table, metadata,
                              "display:" + display.at("id").get<std::string>() + ":" + *key);
    }
    json(200, Devices::session_view(started));
    return;
  }

  if (post && path == "/api/v1/device/disconnect") {
    devices.revoke(display.at("id"));
    raw(200, R"({"disconnected":true})", "application/json", method, display_cookie_header(""));
    return;
  }

  if (get && path == "/api/v1/device/sessions") {
    json::Value sessions = json::Value::array();
    if (const auto sid = devices.latest(display)) {
      json::Value view = Devices::session_view(store().session(*sid));
      json::Value recorded = json::Value::array();
      try {
        recorded = readable_segments(store(), *sid);
      } catch (const UnreadableRecording& problem) {
        report_unreadable(view, problem);
      }
      view["recordedSeconds"] = recorded.empty() ? json::Value(0) : recorded.back().at("end");
      sessions.push_back(std::move(view));
    }
    json(200, sessions);
    return;
  }

  if ((get || method == "HEAD") && parts.size() == 3 && parts[0] == "device-media") {
    const std::string& sid = parts[1];
    const std::string& name = parts[2];
    devices.require_session(display, sid);
    // Only names the recorder indexed are served: the name is compared,
    // never used alone to build a path.
    bool indexed = false;
    for (const json::Value& part : readable_segments(store(), sid))
      indexed |= part.at("file") == name;
    if (!indexed) throw ApiError(404, "Fragmento no disponible");
    file(store().media(sid) / name, "video/mp4", method);
    return;
  }

  if (post && parts.size() == 6 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "device" &&
      parts[3] == "clips" && parts[5] == "share") {
    const std::string& cid = parts[4];
    const auto owner = store().db([&](sqlite::Connection& db) {
      return db.query_one("SELECT session_id FROM clips WHERE id=?", cid);
    });
    if (!owner) throw ApiError(404, "Clip no disponible");
    devices.require_session(display, owner->get<std::string>(0));
    json(200, store().clips->share("clip", cid));
    return;
  }

  if (session_route(parts)) {
    const std::string& sid = parts[4];
    devices.require_session(display, sid);
    if (post && parts.size() == 6 && parts[5] == "close") {
      json::Value closed;
      {
        std::lock_guard guard(store().lock);
        if (devices.control_mode() != kStandalone) {
          throw ApiError(403, "El cierre de grabación está controlado por Korvane");
        }
        closed = store().close(sid, "standalone_display");
      }
      json(200, Devices::session_view(closed));
      return;
    }
    if (!allowed_session_request(method, parts)) throw ApiError(403, kNotForScreens);
    std::string forwarded = "/api/v1/sessions/" + sid;
    if (parts.size() == 6) forwarded += "/" + parts[5];
    // The screen's own headers stay in force: a clip export takes its
    // Idempotency-Key and client address from them.
    std::optional<json::Value> result = administration_routes(method, forwarded, body);
    if (!result) return;
    if (parts.size() == 5) {
      *result = Devices::session_view(*result);
    } else if (parts[5] == "timeline") {
      (*result)["session"] = Devices::session_view(result->at("session"));
    }
    json(200, *result);
    return;
  }

  throw ApiError(403, kNotForScreens);
}

}  // namespace zivora::table_api
