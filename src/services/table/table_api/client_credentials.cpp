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
#include "shared/camera/text_rules.h"

namespace zivora::table_api {
namespace {

std::optional<std::string> cookie(std::string_view header, std::string_view name) {
  auto cookies = http::parse_cookies(header);
  if (!cookies) return std::nullopt;
  auto found = cookies->find(name);
  if (found == cookies->end()) return std::nullopt;
  return found->second;
}

}  // namespace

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
  if (!local_panel()) return false;
  auto presented = cookie(request_.header("Cookie"), "rur_panel");
  if (!presented) return false;
  return constant_time_equals(*presented, panel_cookie());
}

std::string RequestHandler::client_address() {
  const std::string& peer = request_.peer_address();
  if (peer == "127.0.0.1") {
    // Only the gateway may name another client: any local process can
    // reach this port, but only one holding the token knows the key.
    const auto relayed = request_.headers().get(kGatewayClientHeader);
    const auto key = request_.headers().get(kGatewayKeyHeader);
    const json::Value& token = config().at("apiToken");
    if (relayed && key && token.is_string() && camera::parse_ipv4(*relayed) &&
        constant_time_equals(*key, gateway_key_value(token.get_ref<const std::string&>())))
      return *relayed;
  }
  return peer;
}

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
