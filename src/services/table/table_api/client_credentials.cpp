/*
 * Works out who is behind a request: the address it counts under, whether it comes from this
 * computer's panel, and the panel or owner cookie it carries. The configuration's apiToken feeds
 * both the gateway key and the expected panel cookie, so both depend on that one setting. Closing
 * the kiosk window is also answered here, with a refusal or a fixed confirmation.
 */
#include "services/table/table_api/client_credentials.h"

#include <string>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/gateway_client.h"
#include "common/http_cookies.h"
#include "common/origin_check.h"
#include "common/secret_compare.h"
#include "platform/errors.h"
#include "services/table/table_api/handler.h"

namespace zivora::table_api {
namespace {

// An unreadable header and an absent name both give nothing, so callers treat them alike.
std::optional<std::string> cookie(std::string_view header, std::string_view name) {
  auto cookies = http::parse_cookies(header);
  if (!cookies) return std::nullopt;
  auto found = cookies->find(name);
  if (found == cookies->end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::string Handler::client_of(const http::Request& request) const {
  const std::shared_ptr<const json::Value> config = store_.config();
  const auto token = config->find("apiToken");
  // Without a text token there is no gateway key to derive, so the connection's own address
  // stands.
  if (token == config->end() || !token->is_string()) return request.peer_address();
  return gateway_client(request, gateway_key_value(token->get_ref<const std::string&>()));
}

// --- the request's view ---------------------------------------------------

bool RequestHandler::local_panel() const {
  return local_request(request_.peer_address(), request_.header("Host"), request_.local_port());
}

std::string RequestHandler::panel_cookie() {
  const json::Value& token = config().at("apiToken");
  if (!token.is_string()) throw TypeError("apiToken must be text");
  return panel_cookie_value(token.get_ref<const std::string&>());
}

bool RequestHandler::panel_authenticated() {
  // The local test comes first: a request from elsewhere is refused even with the right cookie,
  // before apiToken is read.
  if (!local_panel()) return false;
  auto presented = cookie(request_.header("Cookie"), "rur_panel");
  if (!presented) return false;
  return constant_time_equals(*presented, panel_cookie());
}

std::string RequestHandler::client_address() { return server_.client_of(request_); }

json::Value RequestHandler::close_desktop_window() {
  if (!server_.close_window(config())) {
    throw ApiError(409,
                   "Abre la mesa desde el acceso directo actualizado. Para cerrar esta ventana usa "
                   "Alt + F4.");
  }
  return {{"closed", true}, {"recordingContinues", true}};
}

std::string RequestHandler::owner_token() const {
  return cookie(request_.header("Cookie"), "zivora_owner").value_or(std::string());
}

}  // namespace zivora::table_api
