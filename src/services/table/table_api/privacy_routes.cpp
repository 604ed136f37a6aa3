/*
 * Answers the touch monitor's privacy API and provides the operations that it shares with the
 * desktop routes. handle_privacy checks the monitor, then the owner's session, and then offers the
 * action to privacy_operation; only what that leaves unanswered is compared with the monitor's own
 * actions. An action added to privacy_operation therefore becomes available to each of its
 * callers, while one added to handle_privacy stays with the monitor.
 */
#include "services/table/table_api/privacy_routes.h"

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/json_members.h"
#include "platform/errors.h"
#include "services/table/table_api/handler.h"
#include "table/discovery/desktop_access.h"
#include "table/owner/local_owner.h"
#include "table/owner/privacy_controls.h"
#include "table/setup/legal_bundle.h"

namespace zivora::table_api {
namespace {

// The most sessions the privacy overview offers to hold.
constexpr std::size_t kHoldableSessionsShown = 200;

// This table's sessions whose media expiry has not taken, newest first.
json::Value holdable_sessions(sessions::Store& store, const std::string& table) {
  // NOT IN matches nothing once its subquery yields a null, so the list depends on
  // retention_purges holding no null session_id. With no session left the answer is an empty
  // array.
  return store.db([&](sqlite::Connection& db) {
    json::Value rows = json::Value::array();
    for (const sqlite::Row& row :
         db.query("SELECT id,created,status FROM sessions WHERE table_id=? "
                  "AND id NOT IN (SELECT session_id FROM retention_purges) "
                  "ORDER BY created DESC LIMIT ?",
                  table, static_cast<std::int64_t>(kHoldableSessionsShown))) {
      rows.push_back(row.to_json());
    }
    return rows;
  });
}

json::Value notice_documents(const setup::LegalBundle& bundle) {
  json::Value kept = json::Value::array();
  for (const json::Value& entry : bundle.catalog()) {
    const auto type = entry.find("type");
    // An entry without a type is passed over, not treated as an error; testing for end() first
    // keeps the iterator from being read when there is none.
    if (type != entry.end() && *type == std::string(owner::PrivacyControls::notice_type)) {
      kept.push_back(entry);
    }
  }
  return kept;
}

}  // namespace

// An empty result means "no such shared action", not failure: GET with "sessions" and POST with an
// empty action both give it, and handle_privacy then goes on to its own actions.
std::optional<json::Value> privacy_operation(owner::PrivacyControls& privacy,
                                             std::string_view method, std::string_view action,
                                             const json::Value& body) {
  if (method == "GET") {
    if (action.empty()) return privacy.overview();
    return std::nullopt;
  }
  if (method != "POST") return std::nullopt;
  if (action == "preferences") return privacy.save(body);
  if (action == "requests") return privacy.request(body);
  // The body is used twice: its id selects the request, and the whole body carries the change.
  // Without an id, null is passed on.
  if (action == "request-state") return privacy.update(json::member_or(body, "id", nullptr), body);
  if (action == "hold") return privacy.hold(body);
  return std::nullopt;
}

void handle_privacy(RequestHandler& handler, std::string_view method, const std::string& path,
                    const json::Value& body, const json::Value& display) {
  sessions::Store& store = handler.store();
  // The monitor test is asked only of a local request.
  if (!handler.local_panel() || !store.desktop->is_monitor(display)) {
    throw ApiError(403, "Administra la privacidad desde el monitor local de esta mesa.");
  }
  // Asked after the monitor test, so a request from elsewhere gets 403 even with a live owner's
  // session.
  if (!store.local_owner->authenticated(handler.owner_token())) {
    throw ApiError(401, "Entra como ADM para administrar privacidad y solicitudes.");
  }
  const std::string_view action = action_under(path, kPrivacyPrefix);
  if (auto answer = privacy_operation(*store.privacy, method, action, body)) {
    handler.json(200, *answer);
    return;
  }
  // A lambda, so the bundle is built only for the two actions that need it, and anew for each such
  // request.
  const auto bundle = [&] { return setup::LegalBundle(store.options().program_folder / "legal"); };
  if (method == "GET" && action == "sessions") {
    handler.json(200, holdable_sessions(store, handler.config().at("tableId").get<std::string>()));
    return;
  }
  if (method == "GET" && action == "documents") {
    handler.json(200, notice_documents(bundle()));
    return;
  }
  if (method == "POST" && action == "print-notice") {
    // Declared outside the try block so that the catch covers building the notice but not sending
    // it.
    std::string page;
    try {
      page = store.privacy->printable(
          bundle(), json::member_or(body, "establishment", json::Value::object()));
    } catch (const InvalidValue& refusal) {
      // The legal bundle's own refusal, in its words.
      throw ApiError(422, refusal.what());
    }
    // "attachment" makes browsers save the page instead of opening it. Where it is shown, the
    // policy lets it load nothing, apply only inline styles and, through the bare sandbox, run no
    // scripts.
    handler.raw(
        200, page, "text/html; charset=utf-8", method,
        {{"Content-Disposition", "attachment; filename=\"Aviso-videograbacion.html\""},
         {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"}});
    return;
  }
  // A known action with the wrong method, such as GET on print-notice, also ends here.
  throw ApiError(404, "Acción de privacidad no disponible.");
}

}  // namespace zivora::table_api
