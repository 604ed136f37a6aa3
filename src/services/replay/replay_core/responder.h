#pragma once
// The replay service's answers to one request, on the request's own thread:
// every answer of the service (whole ones through send(), streams and ranged
// files through start()), with the cross-origin headers of the table-screen
// paths last. The components the service hosts answer through it; the
// routing that calls them lies above them (handler.h).
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "common/json.h"
#include "services/replay/replay_core/replay_core.h"

namespace zivora::replay {

class Responder {
 public:
  Responder(ReplayCore& replay, http::Request& request, http::Response& response)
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

  ReplayCore& replay;
  http::Request& request;
  http::Response& response;
};

// The Content-Security-Policy of every whole answer.
const std::string& content_security_policy();
// The headers every whole answer begins with, for a body of `size` bytes.
http::Headers whole_answer_headers(const std::string& mime, std::size_t size);

}  // namespace zivora::replay
