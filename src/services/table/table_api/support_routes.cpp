/*
 * Answers the support actions of the table's own monitor. support_request() first checks the
 * caller and then that diagnostics exist, and only after that looks at the action: fixed names
 * first, then the reports/<id> forms split by parts_of(). Each branch returns its answer at once,
 * so whatever reaches the end is a 404, including a known path with the wrong method.
 */
#include "services/table/table_api/support_routes.h"

#include <vector>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "services/table/table_api/handler.h"
#include "shared/support/support_diagnostics.h"
#include "table/discovery/desktop_access.h"
#include "table/owner/local_owner.h"
#include "table/perf/performance_monitor.h"

namespace zivora::table_api {

namespace {

constexpr double kAlertWindow = 300;
constexpr std::size_t kMaxAlerts = 5;

// Splits at every slash and keeps empty parts: "reports/ab12/delete" gives three parts, "reports/"
// gives "reports" and "", and an empty action gives one empty part. The result therefore has at
// least one element.
std::vector<std::string> parts_of(std::string_view action) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = action.find('/', start);
    // For the last part `slash` is npos, so the length is far too large and substr cuts it at the
    // end of the text.
    parts.emplace_back(action.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Critical events of the last five minutes, offered as an invitation to
// report; only in the mode "ask", and nothing is sent.
json::Value alerts(sessions::Store& store, support::SupportDiagnostics& support) {
  json::Value kept = json::Value::array();
  // In any other mode the snapshot isn't taken and the list stays empty.
  if (support.settings()["mode"] == "ask") {
    const json::Value snapshot = store.performance->snapshot();
    const double now = unix_now();
    for (const json::Value& event : snapshot.value("events", json::Value::array())) {
      if (!event.is_object() || event.value("severity", json::Value()) != "critical") continue;
      // An event without a time counts as time 0, which makes it far too old to be kept.
      const json::Value at = event.value("at", json::Value(0));
      if (!at.is_number()) continue;
      const double age = now - at.get<double>();
      // An event 299.5 s old is kept and one of exactly 300 s is not. A negative age, from a time
      // ahead of the clock, is dropped too.
      if (age >= 0 && age < kAlertWindow) {
        kept.push_back({{"code", event.value("code", json::Value())}, {"at", at}});
      }
    }
  }
  json::Value last = json::Value::array();
  // Keeps the last five in snapshot order: of 8 events, 3 are skipped and indexes 3 to 7 remain.
  // The size test prevents the unsigned subtraction from wrapping when there are fewer than five.
  const std::size_t skip = kept.size() > kMaxAlerts ? kept.size() - kMaxAlerts : 0;
  for (std::size_t i = skip; i < kept.size(); ++i) last.push_back(kept[i]);
  return {{"alerts", last}, {"automaticSend", false}};
}

}  // namespace

bool support_path(std::string_view path) { return path_under(path, kSupportPrefix); }

void support_request(RequestHandler& handler, std::string_view method, const std::string& path,
                     const json::Value& body, const json::Value& display) {
  sessions::Store& store = handler.store();
  // The monitor test is asked only of a local request.
  if (!handler.local_panel() || !store.desktop->is_monitor(display)) {
    throw ApiError(403, "El diagnóstico se administra desde el monitor local de esta mesa.");
  }
  // Must precede the dereference below, on which every action relies.
  if (!store.support) {
    throw ApiError(503,
                   "No está disponible el diagnóstico local. La grabación continúa independiente.");
  }
  support::SupportDiagnostics& support = *store.support;
  const std::string_view action = action_under(path, kSupportPrefix);
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (get && action.empty()) {
    json::Value settings = support.settings();
    handler.json(200, {{"settings", std::move(settings)}, {"reports", support.list()}});
    return;
  }
  if (get && action == "alerts") return handler.json(200, alerts(store, support));
  if (post && action == "heartbeat") {
    // The probe is optional; the performance monitor receives the heartbeat either way, with the
    // body as it was sent.
    if (store.diagnostic_probe) {
      json::Value ui = body;
      // The page sends `hidden` and the probe is given its opposite: hidden true becomes visible
      // false, and a body without `hidden` counts as visible.
      ui["visible"] = !json::truthy(body.value("hidden", json::Value(false)));
      store.diagnostic_probe->heartbeat({{"ui", std::move(ui)}});
    }
    return handler.json(200, store.performance->heartbeat(body));
  }
  if (post && action == "prepare") return handler.json(200, support.prepare(body));
  if (post && action == "settings") {
    // Being at the local monitor is enough for the other actions, but changing the consent also
    // needs the owner's token.
    if (!store.local_owner->authenticated(handler.owner_token())) {
      throw ApiError(401, "Entra como ADM para cambiar el consentimiento automático.");
    }
    return handler.json(200, support.configure(body));
  }
  const std::vector<std::string> parts = parts_of(action);
  if (parts.size() == 2 && parts[0] == "reports" && get) {
    return handler.json(200, support.preview(parts[1]));
  }
  if (parts.size() == 3 && parts[0] == "reports" && post) {
    const std::string& id = parts[1];
    if (parts[2] == "authorize") return handler.json(200, support.authorize(id, body));
    if (parts[2] == "delete") return handler.json(200, support.delete_report(id));
    if (parts[2] == "download") {
      // Only the JSON value true passes, unlike the looser json::truthy used for the heartbeat. A
      // missing `consent` becomes null and is refused before the archive is asked for.
      if (body.value("consent", json::Value(nullptr)) != json::Value(true)) {
        throw ApiError(422, "Confirma que deseas guardar el diagnóstico revisado.");
      }
      const std::string archive = support.archive(id);
      http::Headers headers;
      // The file name carries the first 12 characters of the id, or all of a shorter one.
      headers.add("Content-Disposition",
                  "attachment; filename=\"Diagnostico-Zivora-" + id.substr(0, 12) + ".zip\"");
      headers.add("Cache-Control", "no-store");
      return handler.raw(200, archive, "application/zip", method, headers);
    }
  }
  throw ApiError(404, "Acción de diagnóstico no disponible.");
}

}  // namespace zivora::table_api
