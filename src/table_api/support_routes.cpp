/*
 * Answers the diagnostics requests under kSupportPrefix: support_path judges by the path alone
 * whether a request belongs here, and support_request then checks the caller, cuts out the action
 * and answers it or throws an ApiError.
 */
#include "table_api/support_routes.h"

#include "common/api_error.h"
#include "discovery/desktop_access.h"
#include "perf/performance_monitor.h"
#include "sessions/store.h"
#include "table_api/handler.h"

namespace zivora::table_api {
namespace {

// The path after the prefix without its leading and trailing slashes.
std::string_view action_of(std::string_view path) {
  // Needs a path that support_path has accepted, since a shorter one than the prefix must not be
  // cut. What follows the prefix, say "//heartbeat/", ends as "heartbeat".
  path.remove_prefix(kSupportPrefix.size());
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  path.remove_prefix(first);
  return path.substr(0, path.find_last_not_of('/') + 1);
}

}  // namespace

bool support_path(std::string_view path) {
  // The prefix must end the path or be followed by a slash, so a longer word that merely begins
  // with it does not match.
  return path.starts_with(kSupportPrefix) &&
         (path.size() == kSupportPrefix.size() || path[kSupportPrefix.size()] == '/');
}

void support_request(RequestHandler& handler, std::string_view method, const std::string& path,
                     const json::Value& body, const json::Value& display) {
  sessions::Store& store = handler.store();
  // The monitor test is asked only of a local request.
  if (!handler.local_panel() || !store.desktop->is_monitor(display)) {
    throw ApiError(403, "El diagnóstico se administra desde el monitor local de esta mesa.");
  }
  // Read after the guard, so a refused caller gets 403 whether or not the action exists.
  const std::string_view action = action_of(path);
  if (method == "POST" && action == "heartbeat") {
    handler.json(200, store.performance->heartbeat(body));
    return;
  }
  throw ApiError(404, "Acción de diagnóstico no disponible.");
}

}  // namespace zivora::table_api
