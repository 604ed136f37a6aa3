/*
 * Turns a method and path under the desktop prefix into one call on the store's storage or
 * retention object and returns its value. The rest of the path must match exactly, so a trailing
 * slash or the wrong method gives nullopt, just as an unknown path does.
 */
#include "services/table/table_api/storage_routes.h"

#include "assembly/sessions/store.h"
#include "services/table/table_api/desktop_routes.h"
#include "services/table/table_api/handler.h"
#include "table/storage/retention.h"
#include "table/storage/video_storage.h"

namespace zivora::table_api {

std::optional<json::Value> storage_route(RequestHandler& handler, std::string_view method,
                                         const std::string& path, const json::Value& body) {
  // Also protects the substr below, which throws when the path is shorter than the prefix.
  if (!path.starts_with(kDesktopPrefix)) return std::nullopt;
  const std::string_view route = std::string_view(path).substr(kDesktopPrefix.size());
  sessions::Store& store = handler.store();
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (get && route == "storage") return store.storage->status();
  if (post && route == "storage/folder") return store.storage->folder();
  if (post && route == "storage/save") return store.storage->save(body);
  if (get && route == "retention") return store.retention->status();
  if (post && route == "retention/estimate") {
    // A body without `dailyHours` passes null on to status() and is not refused here.
    const auto hours = body.find("dailyHours");
    return store.retention->status(hours == body.end() ? json::Value() : *hours);
  }
  if (post && route == "retention/preview") return store.retention->preview(body);
  if (post && route == "retention/save") return store.retention->save(body);
  return std::nullopt;
}

}  // namespace zivora::table_api
