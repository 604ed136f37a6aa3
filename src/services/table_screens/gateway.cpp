#include "services/table_screens/gateway.h"

#include "common/config_flags.h"
#include "common/panel_cookie.h"
#include "services/table_screens/gateway_handler.h"

namespace zivora::table_screens {

ServerAttributes server_attributes(const json::Value& config) {
  ServerAttributes attributes;
  if (const auto host = config.find("replayHost"); host != config.end())
    attributes.aux_host = host->is_string() ? host->get<std::string>() : host->dump();
  attributes.main_port = table_port(config);
  attributes.replay_port = replay_port(config);
  attributes.data_dir = config.at("dataDir").get<std::string>();
  if (const auto token = config.find("apiToken"); token != config.end() && token->is_string())
    attributes.gateway_key = gateway_key_value(token->get_ref<const std::string&>());
  return attributes;
}

Gateway::Gateway(const std::string& host, std::uint16_t port, ServerAttributes attributes)
    : shared_(std::make_shared<Shared>(std::move(attributes))) {
  http::ServerOptions options;
  options.host = host;
  options.port = port;
  options.methods = {"GET", "POST"};
  options.server_header = "rur-gateway";
  // The handler reads a body only once it knows the request's own limit.
  options.read_body_first = false;
  options.on_answer = [shared = shared_](const http::Request& request, int code) {
    // A request refused before its request line was read has no path to
    // log; a forwarded answer writes its own line once it ends.
    if (request.target().empty() || AccessLog::Hold::active()) return;
    shared->access_log.log_request(request.peer_address(), request.path(), code);
  };
  // The server's own refusals (a head that does not parse, a method it
  // does not serve) are the gateway's standard error answer too.
  options.refusal = [](const http::Request&, int status, http::Response& response) {
    send_standard_error(response, status);
  };
  server_ = std::make_unique<http::Server>(
      options, [shared = shared_](http::Request& request, http::Response& response) {
        Handler(shared->attributes, shared->access_log, request, response).dispatch();
      });
}

Gateway::~Gateway() { stop(); }

}  // namespace zivora::table_screens
