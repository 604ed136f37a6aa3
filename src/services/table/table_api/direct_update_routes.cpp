/*
 * Lets the local monitor read a reduced update status and start, install or cancel an update. The
 * checks run in a fixed order: the caller, the operation, the consent, the body, and only then
 * does the update manager act. Reading the status skips the last three and reports the consent
 * instead, so a screen can tell whether the operations are open to it.
 */
#include "services/table/table_api/direct_update_routes.h"

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "services/table/table_api/handler.h"
#include "table/discovery/desktop_access.h"
#include "table/owner/local_owner.h"

namespace zivora::table_api {

namespace {

// What the monitor sees of the status report, in this order.
constexpr const char* kReducedKeys[] = {
    "version",   "phase",      "configured", "availableVersion", "message",
    "notes",     "downloaded", "total",      "busyReason",       "lastAttemptAt",
    "checkedAt", "errorCode",  "errorStage"};

}  // namespace

void direct_update_request(RequestHandler& handler, std::string_view method,
                           const std::string& path, const json::Value& body,
                           const json::Value& display) {
  sessions::Store& store = handler.store();
  // The monitor test is asked only of a local request.
  if (!handler.local_panel() || !store.desktop->is_monitor(display)) {
    throw ApiError(403, "Solo el monitor local de esta computadora puede actualizar Zivora.");
  }
  const bool consent = store.local_owner->direct_updates();
  if (path == kDirectUpdatesPrefix && method == "GET") {
    const json::Value report = store.updates->status();
    json::Value answer = json::Value::object();
    // A key the report lacks is answered as null, so the monitor gets every listed key.
    for (const char* key : kReducedKeys) answer[key] = report.value(key, json::Value());
    answer["directUpdates"] = consent;
    handler.json(200, answer);
    return;
  }
  // The text after the last slash: .../updates/check gives check, while a POST to the bare prefix
  // gives updates and ends in the 404.
  const std::string operation = path.substr(path.rfind('/') + 1);
  if (method != "POST" || (operation != "check" && operation != "apply" && operation != "install" &&
                           operation != "cancel")) {
    throw ApiError(404, "Operación de actualización no disponible.");
  }
  if (!consent) {
    throw ApiError(403,
                   "ADM debe autorizar una vez las actualizaciones directas en esta computadora.");
  }
  if (!body.empty()) {
    throw ApiError(422,
                   "La actualización directa solo utiliza la publicación firmada configurada "
                   "por el proveedor.");
  }
  if (operation == "install") return handler.json(200, store.updates->install());
  if (operation == "cancel") return handler.json(200, store.updates->cancel());
  // Only check and apply reach this line, so the name can be passed on unchanged.
  handler.json(200, store.updates->launch(operation));
}

}  // namespace zivora::table_api
