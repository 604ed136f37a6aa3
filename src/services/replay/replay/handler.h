#pragma once
// The replay service's request handler: one per request, on the request's
// own thread. It routes the request into the service and the components it
// hosts, and writes its one answer through the Responder it is.
#include <cstdint>
#include <string>

#include "common/http_server.h"
#include "common/json.h"
#include "services/replay/replay/replay.h"
#include "services/replay/replay_core/responder.h"

namespace zivora::replay {

class Handler : public Responder {
 public:
  Handler(Replay& replay, http::Request& request, http::Response& response)
      : Responder(replay, request, response), service_(replay) {}

  // Routes a GET or POST and writes its one answer; a failure becomes the
  // service's error answer, a client gone ends the request quietly.
  void dispatch(const std::string& method);

 private:
  // The service whose components the routes reach; its state is the
  // Responder's `replay`.
  Replay& service_;

  void route(const std::string& method);
  // The error answer: {"error": message}, or the refusal page for a browser.
  void refuse(int status, const std::string& message);
  // From a catch block: 503 "No se pudo consultar el RUR", its cause logged.
  void unavailable(const std::string& method);
  void grant_routes(const std::string& method);
  json::Value post_body();
};

// The server options and handler of one replay listener; `config` gives the
// administrator token, whose gateway key names a screen behind the gateway.
http::ServerOptions listener_options(const std::string& host, std::uint16_t port,
                                     const json::Value& config);
http::Handler listener_handler(Replay& replay);

}  // namespace zivora::replay
