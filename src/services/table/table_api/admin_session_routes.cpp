// The administration routes of the recording road: tables, sessions, their
// timelines, markers and recorded parts, events and health.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/random.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "services/table/table_api/handler.h"
#include "shared/media/media_locations.h"
#include "shared/media/recorded_parts.h"

namespace zivora::table_api {
namespace {

constexpr double kMarkerLimitSeconds = 1e9;
constexpr std::size_t kMarkerNoteLimit = 500;
constexpr std::size_t kCloseReasonLimit = 200;
constexpr std::size_t kListedSessions = 100;

bool begins(const std::vector<std::string>& parts, std::string_view a, std::string_view b,
            std::string_view c) {
  return parts.size() >= 3 && parts[0] == a && parts[1] == b && parts[2] == c;
}

std::optional<std::string> header_if_present(const http::Request& request, std::string_view name) {
  return request.headers().get(name);
}

// Recorded media parts: only parts the recorder indexed can be served, so
// no other file of the session folder and nothing outside it is reachable.
bool serve_recorded_part(RequestHandler& handler, std::string_view method, const std::string& path,
                         const std::vector<std::string>& parts) {
  if (!path.starts_with("/media/") || (method != "GET" && method != "HEAD")) return false;
  if (parts.size() != 3) throw ApiError(404, "Archivo no disponible");
  handler.file(handler.store().recorded_part(parts[1], parts[2]), "video/mp4", method);
  return true;
}

json::Value health(const sessions::Store& store) {
  const json::Value config = *store.config();
  // Polled every 10 s by the diagnostic sidecar, which must not see a
  // configuration without a camera as a failure: the capture's default.
  std::string source = config.value("source", std::string("testsrc"));
  const std::filesystem::path root = media::current_root(config);
  std::optional<std::uintmax_t> free;
  // The empty mount point a drive leaves behind has the system disk's room.
  if (store.media_root_present(root)) {
    try {
      free = store.free_bytes(root);
    } catch (const OsError&) {
      // A drive that cannot be asked is no drive to record on.
    }
  }
  json::Value health = json::Value::object();
  health["status"] = "ok";
  health["demo"] = source == "testsrc";
  health["sourceType"] = source.starts_with("usb:") ? "USB" : "IP";
  health["freeBytes"] = free.value_or(0);
  health["mediaStorageAvailable"] = free.has_value();
  return health;
}

json::Value event_list(sessions::Store& store) {
  return store.db([](sqlite::Connection& db) {
    json::Value events = json::Value::array();
    for (const sqlite::Row& row :
         db.query("SELECT id, session_id, kind, at, detail FROM events ORDER BY id DESC "
                  "LIMIT 200")) {
      events.push_back(row.to_json());
    }
    return events;
  });
}

// The reason a close gives: a text as sent, anything else as its JSON text,
// cut to its limit.
std::string close_reason(const json::Value& body) {
  std::string reason = "manual";
  if (auto given = body.find("reason"); given != body.end()) {
    reason = given->is_string() ? given->get<std::string>() : json::write(*given, json::kAnswer);
  }
  return first_characters(reason, kCloseReasonLimit);
}

void add_marker(sessions::Store& store, const std::string& sid, const json::Value& body) {
  auto seconds = body.find("seconds");
  if (seconds == body.end() || !seconds->is_number() ||
      !(seconds->get<double>() >= 0 && seconds->get<double>() < kMarkerLimitSeconds)) {
    throw ApiError(422, "Tiempo inválido");
  }
  std::string note;
  if (auto given = body.find("note"); given != body.end()) {
    if (!given->is_string() ||
        character_count(given->get_ref<const std::string&>()) > kMarkerNoteLimit) {
      throw ApiError(422, "Nota inválida");
    }
    note = given->get<std::string>();
  }
  double at_seconds = seconds->get<double>();
  store.db([&](sqlite::Connection& db) {
    db.execute("INSERT INTO markers VALUES (?, ?, ?, ?, ?)", uuid4(), sid, at_seconds, note,
               store::now());
  });
}

json::Value marker_list(sessions::Store& store, const std::string& sid) {
  return store.db([&](sqlite::Connection& db) {
    json::Value markers = json::Value::array();
    for (const sqlite::Row& row :
         db.query("SELECT id, session_id, seconds, note, at FROM markers WHERE session_id = ? "
                  "ORDER BY seconds",
                  sid)) {
      markers.push_back(row.to_json());
    }
    return markers;
  });
}

// "/api/v1/sessions/<id>" and what it does: nothing when no route of a
// session matches.
std::optional<json::Value> session_route(sessions::Store& store, std::string_view method,
                                         const std::vector<std::string>& parts,
                                         const json::Value& body) {
  const std::string& sid = parts[3];
  if (parts.size() == 4 && method == "GET") return store.session(sid);
  if (parts.size() != 5) throw ApiError(404, "Ruta no encontrada");
  const std::string& action = parts[4];

  if (action == "close" && method == "POST") return store.close(sid, close_reason(body));
  if (action == "recover" && method == "POST") return store.recover(sid);
  if (action == "timeline" && method == "GET") {
    json::Value timeline = json::Value::object();
    timeline["session"] = store.session(sid);
    // A drive that is gone says so, rather than that nothing was recorded.
    media::PartsReading recording = store.recorded(sid);
    media::report_damage(timeline["session"], recording.damage);
    timeline["segments"] = std::move(recording.parts);
    return timeline;
  }
  if (action == "markers") {
    store.session(sid);
    if (method != "GET" && method != "POST") throw ApiError(404, "Ruta no encontrada");
    if (method == "POST") add_marker(store, sid, body);
    return marker_list(store, sid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<json::Value> RequestHandler::route(std::string_view method, const std::string& path,
                                                 const json::Value& body) {
  sessions::Store& store = this->store();
  const std::vector<std::string> parts = split_path(path);
  if (serve_recorded_part(*this, method, path, parts)) return std::nullopt;

  if (path == "/api/v1/health" && method == "GET") return health(store);
  if (path == "/api/v1/tables" && method == "GET") {
    // The name beside the id: the pages' titles show the table as the
    // venue named it.
    return json::Value::array(
        {json::Value{{"id", config().at("tableId")}, {"name", table_name(config())}}});
  }
  if (path == "/api/v1/sessions" && method == "GET") {
    json_text(200, server().session_list().answer(store, config(), kListedSessions));
    return std::nullopt;
  }
  if (path == "/api/v1/events" && method == "GET") return event_list(store);

  if (method == "POST" && parts.size() == 5 && begins(parts, "api", "v1", "tables") &&
      parts[4] == "sessions") {
    return store.start(parts[3], body, header_if_present(request_, "Idempotency-Key"));
  }
  if (parts.size() >= 4 && begins(parts, "api", "v1", "sessions")) {
    if (auto answer = session_route(store, method, parts, body)) return answer;
  }
  throw ApiError(404, "Ruta no encontrada");
}

}  // namespace zivora::table_api
