#pragma once
// The replay service's request handler: one per request, on the request's
// own thread. It writes every answer of the service (whole ones through
// send(), streams and ranged files through start()), adds the cross-origin
// headers of the table-screen paths last, and routes the request.
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "common/json.h"
#include "replay/replay.h"

namespace zivora::replay {

class Handler {
 public:
  Handler(Replay& replay, http::Request& request, http::Response& response)
      : replay(replay), request(request), response(response) {}

  // A JSON answer: insertion order, raw UTF-8, ", " and ": ".
  void send(int status, const json::Value& value, const http::Headers& headers = {});
  // Any other body, as the bytes given.
  void send(int status, std::string_view body, const std::string& mime,
            const http::Headers& headers = {});
  // Ends a header block: the cross-origin headers of a table-screen page
  // come last, when the request's origin is one of the table's pages.
  void end_headers(http::Headers& headers) const;
  // Begins a streamed answer; ClientGone when the client has left.
  void start(int status, http::Headers headers);

  // Routes a GET or POST and writes its one answer; a failure becomes the
  // service's error answer, a client gone ends the request quietly.
  void dispatch(const std::string& method);

  Replay& replay;
  http::Request& request;
  http::Response& response;

 private:
  void route(const std::string& method);
  void grant_routes(const std::string& method);
  json::Value post_body();
};

// The Content-Security-Policy of every whole answer.
const std::string& content_security_policy();
// The headers every whole answer begins with, for a body of `size` bytes.
http::Headers whole_answer_headers(const std::string& mime, std::size_t size);

// The server options and handler of one replay listener.
http::ServerOptions listener_options(const std::string& host, std::uint16_t port);
http::Handler listener_handler(Replay& replay);

}  // namespace zivora::replay
