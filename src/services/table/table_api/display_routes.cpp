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

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/config_flags.h"
#include "common/origin_check.h"
#include "common/utf8.h"
#include "services/table/table_api/direct_update_routes.h"
#include "services/table/table_api/handler.h"
#include "services/table/table_api/privacy_routes.h"
#include "services/table/table_api/support_routes.h"
#include "shared/media/media_presence.h"
#include "shared/media/recorded_parts.h"
#include "table/clips/clip_service.h"
#include "table/discovery/desktop_access.h"
#include "table/discovery/devices.h"
#include "table/setup/appearance.h"
#include "table/setup/desktop_setup.h"
#include "table/setup/keyboard_status.h"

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

bool clip_share_route(const std::vector<std::string>& parts) {
  return parts.size() == 6 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "device" &&
         parts[3] == "clips" && parts[5] == "share";
}

// The kiosk of this computer, registered as its touch monitor.
bool local_monitor(RequestHandler& handler, const json::Value& display) {
  return handler.local_panel() && handler.store().desktop->is_monitor(display);
}

void require_local_monitor(RequestHandler& handler, const json::Value& display) {
  if (!local_monitor(handler, display)) throw ApiError(403, "Solo disponible en el monitor local");
}

void connect_local_monitor(RequestHandler& handler, const json::Value& body) {
  // Refused before the token is looked at, so that it stays redeemable.
  if (!handler.local_panel() || !desktop_mode(handler.config())) {
    throw ApiError(403, "Vinculación local no disponible");
  }
  const auto token = body.find("token");
  const std::optional<std::string> credential =
      handler.store().desktop->consume(token == body.end() ? json::Value() : *token);
  if (!credential) {
    throw ApiError(403, "El enlace local venció; abre Zivora Z9Q desde su acceso directo");
  }
  handler.raw(200, R"({"connected":true})", "application/json", "POST",
              display_cookie_header(*credential));
}

void pair_screen(RequestHandler& handler, const json::Value& body) {
  // Keyed by the screen, not by the gateway that relays every screen.
  const Devices::Pairing pairing = handler.store().devices->pair(body, handler.client_address());
  handler.raw(200, json::write(pairing.display, kEscapedAnswer), "application/json", "POST",
              display_cookie_header(pairing.credential));
}

json::Value screen_identity(RequestHandler& handler, const json::Value& display) {
  json::Value me = display;
  me["tableName"] = table_name(handler.config());
  me["controlMode"] = handler.store().devices->control_mode();
  me["localMonitor"] = local_monitor(handler, display);
  return me;
}

json::Value open_recordings(RequestHandler& handler, const json::Value& body,
                            const json::Value& display) {
  require_local_monitor(handler, display);
  const auto found = body.find("sessionId");
  const json::Value sid = found == body.end() ? json::Value() : *found;
  if (!sid.is_null()) {
    handler.store().devices->require_session(display,
                                             sid.is_string() ? sid.get<std::string>() : sid.dump());
  }
  return handler.store().desktop_setup->open_recordings(sid);
}

json::Value start_recording(RequestHandler& handler, const json::Value& body,
                            const json::Value& display) {
  sessions::Store& store = handler.store();
  const auto standalone = [&] {
    if (store.devices->control_mode() != kStandalone) {
      throw ApiError(403, "El inicio de grabación está controlado por Korvane");
    }
  };
  standalone();
  const std::string occupancy = occupancy_of(body);
  const auto key = handler.headers().get("Idempotency-Key");
  if (!key || key->empty()) throw ApiError(422, "Idempotency-Key requerido");
  const std::string table = display.at("tableId").get<std::string>();
  const json::Value metadata = {{"externalInstallationId", "rur-standalone"},
                                {"branchId", "local"},
                                {"pointId", table},
                                {"accountId", occupancy},
                                {"occupancyId", occupancy}};
  // Keys of different screens never meet. The mode is checked again in the
  // start's own step, so that it cannot change before the start decides.
  const json::Value started =
      store.start(table, metadata, "display:" + display.at("id").get<std::string>() + ":" + *key,
                  {standalone, {}});
  return Devices::session_view(started);
}

void disconnect_screen(RequestHandler& handler, const json::Value& display) {
  handler.store().devices->revoke(display.at("id"));
  handler.raw(200, R"({"disconnected":true})", "application/json", "POST",
              display_cookie_header(""));
}

// A session that a Center's lease started: its metadata says so with
// centerCapture true, exactly.
bool center_started(const json::Value& session) {
  const auto metadata = session.find("metadata");
  if (metadata == session.end() || !metadata->is_object()) return false;
  const auto flag = metadata->find("centerCapture");
  return flag != metadata->end() && *flag == true;
}

// The screen's newest session, with how much of it is recorded and whether
// a Center started it (so that the screen can say why a recording it did
// not start runs, or starts again); none when the table has never recorded
// for it. The screen never sees the metadata itself.
json::Value latest_sessions(sessions::Store& store, const json::Value& display) {
  json::Value sessions = json::Value::array();
  if (const auto sid = store.devices->latest(display)) {
    const json::Value session = store.session(*sid);
    json::Value view = Devices::session_view(session);
    view["centerCapture"] = center_started(session);
    json::Value seconds = 0;
    try {
      const media::PartsReading recording = store.recorded(*sid);
      media::report_damage(view, recording.damage);
      if (!recording.parts.empty()) seconds = recording.parts.back().end;
    } catch (const media::DriveMissing& problem) {
      media::report_unreadable(view, problem.message());
    } catch (const media::UnreadableRecording& problem) {
      media::report_unreadable(view, problem.message());
    }
    view["recordedSeconds"] = seconds;
    sessions.push_back(std::move(view));
  }
  return sessions;
}

void serve_segment(RequestHandler& handler, std::string_view method,
                   const std::vector<std::string>& parts, const json::Value& display) {
  const std::string& sid = parts[1];
  const std::string& name = parts[2];
  handler.store().devices->require_session(display, sid);
  handler.file(handler.store().recorded_part(sid, name), "video/mp4", method);
}

json::Value share_clip(sessions::Store& store, const std::string& cid, const json::Value& display) {
  const auto owner = store.db([&](sqlite::Connection& db) {
    return db.query_one("SELECT session_id FROM clips WHERE id=?", cid);
  });
  if (!owner) throw ApiError(404, "Clip no disponible");
  store.devices->require_session(display, owner->get<std::string>(0));
  return store.clips->share("clip", cid);
}

json::Value close_session(sessions::Store& store, const std::string& sid) {
  // The mode is checked in the close's own step, under the Store's lock,
  // and the recorder is waited for outside it.
  const json::Value closed =
      store.close(sid, "standalone_display", store::StoreCore::RecorderEnd::awaited, [&] {
        if (store.devices->control_mode() != kStandalone) {
          throw ApiError(403, "El cierre de grabación está controlado por Korvane");
        }
      });
  return Devices::session_view(closed);
}

// A screen's own session: closed here in standalone control, otherwise
// read through the administration routes and shown in the screen's view.
void session_request(RequestHandler& handler, std::string_view method,
                     const std::vector<std::string>& parts, const json::Value& body,
                     const json::Value& display) {
  const std::string& sid = parts[4];
  handler.store().devices->require_session(display, sid);
  if (method == "POST" && parts.size() == 6 && parts[5] == "close") {
    handler.json(200, close_session(handler.store(), sid));
    return;
  }
  if (!allowed_session_request(method, parts)) throw ApiError(403, kNotForScreens);
  std::string forwarded = "/api/v1/sessions/" + sid;
  if (parts.size() == 6) forwarded += "/" + parts[5];
  // The screen's own headers stay in force: a clip export takes its
  // Idempotency-Key and client address from them.
  std::optional<json::Value> result = handler.administration_routes(method, forwarded, body);
  if (!result) return;
  if (parts.size() == 5) {
    *result = Devices::session_view(*result);
  } else if (parts[5] == "timeline") {
    (*result)["session"] = Devices::session_view(result->at("session"));
  }
  handler.json(200, *result);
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

  // Before the display credential: how a screen obtains one.
  if (post && path == "/api/v1/device/local") return connect_local_monitor(*this, body);
  if (post && path == "/api/v1/device/pair") return pair_screen(*this, body);

  const json::Value display = store().devices->authenticate(headers());
  if (get && path == "/api/v1/device/appearance") return json(200, store().appearance->status());
  if (get && path == "/api/v1/device/me") return json(200, screen_identity(*this, display));

  // The desktop's own routes, for the local monitor alone.
  if (post && path == "/api/v1/device/desktop/exit") {
    require_local_monitor(*this, display);
    return json(200, close_desktop_window());
  }
  if (get && path == "/api/v1/device/desktop/input-devices") {
    require_local_monitor(*this, display);
    return json(200, setup::keyboard_status());
  }
  if (path_under(path, kPrivacyPrefix)) return handle_privacy(*this, method, path, body, display);
  if (support_path(path)) return support_request(*this, method, path, body, display);
  if (path_under(path, kDirectUpdatesPrefix)) {
    return direct_update_request(*this, method, path, body, display);
  }
  if (post && path == "/api/v1/device/desktop/open-recordings") {
    return json(200, open_recordings(*this, body, display));
  }

  if (post && path == "/api/v1/device/start") {
    return json(200, start_recording(*this, body, display));
  }
  if (post && path == "/api/v1/device/disconnect") return disconnect_screen(*this, display);
  if (get && path == "/api/v1/device/sessions") return json(200, latest_sessions(store(), display));
  if ((get || method == "HEAD") && parts.size() == 3 && parts[0] == "device-media") {
    return serve_segment(*this, method, parts, display);
  }
  if (post && clip_share_route(parts)) return json(200, share_clip(store(), parts[4], display));
  if (session_route(parts)) return session_request(*this, method, parts, body, display);
  throw ApiError(403, kNotForScreens);
}

std::string table_name(const json::Value& config) {
  const auto name = config.find("tableName");
  if (name != config.end() && json::truthy(*name)) return name->get<std::string>();
  return config.at("tableId").get<std::string>();
}

}  // namespace zivora::table_api
