#pragma once
// The replay service's request handler: one per request, on the request's
// own thread. It routes the request into the service and the components it
// hosts, and writes its one answer through the Responder it is.
#include <cstdint>
#include <string>

#include "common/http_server.h"
#include "common/json.h"
#include "services/replay/replay_core/replay.h"
#include "services/replay/replay_core/responder.h"

namespace zivora::replay {

class Handler : public Responder {
 public:
  using Responder::Responder;

  // Routes a GET or POST and writes its one answer; a failure becomes the
  // service's error answer, a client gone ends the request quietly.
  void dispatch(const std::string& method);

 private:
  void route(const std::string& method);
  // The error answer: {"error": message}, or the refusal page for a browser.
  void refuse(int status, const std::string& message);
  void grant_routes(const std::string& method);
  json::Value post_body();
};

// The server options and handler of one replay listener.
http::ServerOptions listener_options(const std::string& host, std::uint16_t port);
http::Handler listener_handler(Replay& replay);

}  // namespace zivora::replay
