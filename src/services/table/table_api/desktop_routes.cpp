#include "services/table/table_api/desktop_routes.h"

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/config_flags.h"
#include "common/json_members.h"
#include "services/table/table_api/handler.h"
#include "services/table/table_api/privacy_routes.h"
#include "services/table/table_api/storage_routes.h"
#include "table/discovery/desktop_access.h"
#include "table/setup/appearance.h"
#include "table/setup/desktop_setup.h"
#include "table/setup/keyboard_status.h"

namespace zivora::table_api {
namespace {

// The first-run setup's routes; nothing for a path that is none of them.
std::optional<json::Value> setup_route(setup::DesktopSetup& setup, bool get, bool post,
                                       std::string_view route, const json::Value& body) {
  if (get && route == "startup") return setup.startup();
  if (get && route == "setup") return setup.status();
  if (post && route == "setup") return setup.save(body);
  if (post && route == "open-recordings")
    return setup.open_recordings(json::member_or_null(body, "sessionId"));
  if (post && route == "legal-document")
    return setup.legal_document(json::member_or_null(body, "id"));
  if (get && route == "cameras") return setup.cameras();
  if (post && route == "ethernet-cameras") return setup.ethernet_cameras();
  if (post && route == "camera-capabilities") return setup.capabilities(body);
  if (post && route == "camera-test") return setup.test(body);
  if (get && route == "camera-network") return setup.network_status();
  if (post && route == "camera-network/plan") return setup.network_plan(body);
  if (post && route == "camera-network/apply") return setup.network_apply(body);
  return std::nullopt;
}

// The program update's routes; nothing for a path that is none of them.
std::optional<json::Value> update_route(updates::UpdateManager& updates, bool get, bool post,
                                        std::string_view route, const json::Value& body) {
  if (get && route == "updates") return updates.status();
  if (post && route == "updates/configure") return updates.configure(body);
  if (post && route == "updates/check") return updates.launch("check");
  if (post && route == "updates/download") return updates.launch("download");
  if (post && route == "updates/apply") return updates.launch("apply");
  if (post && route == "updates/install") return updates.install();
  if (post && route == "updates/cancel") return updates.cancel();
  return std::nullopt;
}

// The owner's business binding of a field-pilot build; nothing for a path
// that is none of its routes.
std::optional<json::Value> field_owner_route(sessions::Store& store, bool get, bool post,
                                             std::string_view route, const json::Value& body) {
  const bool known = (get && route == "field-owner") ||
                     (post && (route == "field-owner/login" || route == "field-owner/logout"));
  if (!known) return std::nullopt;
  if (!store.field_owner) {
    throw ApiError(404, std::string(kNoFieldOwner));
  }
  if (get) return store.field_owner->state();
  if (route == "field-owner/login") return store.field_owner->login(body);
  return store.field_owner->logout();
}

// The calls of this computer's own programs: the desktop start's probe and
// launch, the host's orderly stop, and the update status that the
// installer's close and the update worker read. The host runs the table
// server whatever the mode, so they answer in any mode: refused, the
// desktop start would fail while its table records, and the stop would end
// the recordings by force.
bool program_route(bool get, bool post, std::string_view route) {
  static constexpr struct {
    bool post;
    std::string_view route;
  } kProgramRoutes[] = {
      {false, "startup"},
      {true, "launch"},
      {true, "shutdown"},
      {false, "updates"},
  };
  for (const auto& known : kProgramRoutes)
    if (known.route == route && (known.post ? post : get)) return true;
  return false;
}

}  // namespace

std::optional<json::Value> desktop_route(RequestHandler& handler, std::string_view method,
                                         const std::string& path, const json::Value& body) {
  if (!path.starts_with(kDesktopPrefix)) return std::nullopt;
  if (!handler.local_panel()) throw ApiError(403, "Solo disponible en la mini PC local");
  const std::string_view route = std::string_view(path).substr(kDesktopPrefix.size());
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (!desktop_mode(handler.config()) && !program_route(get, post, route))
    throw ApiError(403, "Solo disponible en la mini PC local");
  if (post && route == "shutdown") {
    handler.stop_serving_after_answer();
    return json::Value{{"stopping", true}};
  }
  if (auto answer = setup_route(*handler.store().desktop_setup, get, post, route, body)) {
    return answer;
  }
  // The privacy register's own paths, compared exactly: "privacy/" is none.
  if (route == "privacy" || (route.starts_with("privacy/") && route.size() > 8)) {
    const std::string_view action = route == "privacy" ? "" : route.substr(8);
    if (auto answer = privacy_operation(*handler.store().privacy, method, action, body)) {
      return answer;
    }
  }
  if (auto answer = update_route(*handler.store().updates, get, post, route, body)) return answer;
  if (auto answer = field_owner_route(handler.store(), get, post, route, body)) return answer;
  if (post && route == "launch") return json::Value{{"token", handler.store().desktop->issue()}};
  if (post && route == "exit") return handler.close_desktop_window();
  if (get && route == "appearance") return handler.store().appearance->status();
  if (post && route == "appearance") return handler.store().appearance->save(body);
  if (get && route == "input-devices") return setup::keyboard_status();
  return storage_route(handler, method, path, body);
}

}  // namespace zivora::table_api
