/*
 * Answers the point-of-sale requests in two ways. pos_route returns a JSON value for its caller to
 * send, or nothing when the request is not one of its own; plov_request instead hands the request
 * to the store's Plov integration, which reads and answers it through an adapter over the handler.
 * The administration paths form a closed family that ends in an answer or an error, while the
 * other paths fall through when method or shape does not fit.
 */
#include "services/table/table_api/pos_routes.h"

#include <vector>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "services/table/table_api/handler.h"
#include "table/discovery/devices.h"
#include "table/pos/json_member.h"
#include "table/pos/korvane_bridge.h"
#include "table/pos/plov_integration.h"

namespace zivora::table_api {
namespace {

// Reported by plov_status when the configuration names no discovery port.
constexpr std::uint16_t kDiscoveryPort = 38768;

// What the link routes read of the request being answered.
class PlovExchange : public pos::PlovRequest {
 public:
  // Keeps a reference only, so the exchange must not outlive the handler; plov_request holds it on
  // the stack for one call.
  explicit PlovExchange(RequestHandler& handler) : handler_(handler) {}
  const http::Headers& headers() const override { return handler_.headers(); }
  std::string client_address() const override { return handler_.request().peer_address(); }
  std::uint16_t server_port() const override { return handler_.request().local_port(); }
  // The limits and refusals of RequestHandler::body_json apply: no body gives an empty object, and
  // JSON that is not an object is refused with 422.
  json::Value body_json() override { return handler_.body_json(); }
  void json(int status, const json::Value& value) override { handler_.json(status, value); }

 private:
  RequestHandler& handler_;
};

// Starts from the integration's own info and assigns the further members over it, so a member of
// the same name in info would be replaced.
json::Value plov_status(RequestHandler& handler) {
  sessions::Store& store = handler.store();
  const json::Value& config = handler.config();
  json::Value status = store.plov->info();
  status["links"] = store.plov->links();
  status["controlMode"] = store.devices->control_mode();
  status["discoveryPort"] = config.value("discoveryPort", json::Value(kDiscoveryPort));
  // The LAN address wins; publicBaseUrl is used only when there is none, and with neither the
  // address is empty text.
  if (std::optional<std::string> lan = handler.server().lan_address()) {
    status["address"] = *lan;
  } else {
    status["address"] = config.value("publicBaseUrl", json::Value(""));
  }
  return status;
}

// The first case that fits decides: standalone mode hides the bridge even if one exists, a bridge
// that has not reported yet is "starting", and no bridge at all is "disabled".
json::Value bridge_status(sessions::Store& store) {
  if (store.devices->control_mode() == "standalone") {
    return {{"phase", "standalone"},
            {"message", "Modo independiente: control desde la pantalla de mesa"}};
  }
  if (store.bridge) {
    if (const auto last = store.bridge->last_status()) return *last;
    return {{"phase", "starting"}, {"message", "Conectando con Korvane"}};
  }
  return {{"phase", "disabled"}, {"message", "Conector externo no habilitado"}};
}

}  // namespace

void RequestHandler::plov_request(std::string_view method, const std::string& path) {
  PlovExchange exchange(*this);
  store().plov->handle(exchange, method, path);
}

std::optional<json::Value> pos_route(RequestHandler& handler, std::string_view method,
                                     const std::string& path, const json::Value& body) {
  sessions::Store& store = handler.store();
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (path.starts_with("/api/v1/plov-admin/")) {
    // Tested before the option is matched, so a remote client gets 403 for unknown options too.
    // The korvane routes below test no credential here, so the caller must have done that.
    if (!handler.local_panel()) throw ApiError(403, "Solo disponible en la mini PC local");
    if (get && path == "/api/v1/plov-admin/status") return plov_status(handler);
    if (post && path == "/api/v1/plov-admin/pairing") return store.plov->issue();
    if (post && path == "/api/v1/plov-admin/revoke") {
      return store.plov->revoke(pos::member_or_null(body, "id"));
    }
    if (post && path == "/api/v1/plov-admin/control") {
      return store.devices->set_control_mode(pos::member_or_null(body, "mode"));
    }
    // A known option with the wrong method ends here as well: GET on pairing is 404, not 405.
    throw ApiError(404, "Opción no disponible");
  }
  if (post && path == "/api/v1/integrations/korvane/events") return store.incoming(body);
  if (get && path == "/api/v1/integrations/korvane/bridge") return bridge_status(store);
  const std::vector<std::string> parts = split_path(path);
  // The size is tested first because it guards the indexes. For
  // "/api/v1/integrations/korvane/occupancies/A7" the sixth part, parts[5], is "A7".
  if (get && parts.size() == 6 && parts[0] == "api" && parts[1] == "v1" &&
      parts[2] == "integrations" && parts[3] == "korvane" && parts[4] == "occupancies") {
    // Several sessions may carry the same occupancy id; the one created last is taken. The id is
    // bound as a parameter, not written into the statement.
    const auto id = store.db([&](sqlite::Connection& db) {
      return db.query_one(
          "SELECT id FROM sessions WHERE json_extract(metadata,'$.occupancyId')=? ORDER BY created "
          "DESC LIMIT 1",
          parts[5]);
    });
    if (!id) throw ApiError(404, "Ocupación no encontrada");
    return store.session(id->get<std::string>(0));
  }
  return std::nullopt;
}

}  // namespace zivora::table_api
