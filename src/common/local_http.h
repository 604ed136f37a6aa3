#pragma once
// The one client through which the table's own services call each other on
// loopback: small JSON exchanges over plain HTTP, straight to the given
// address (never through a proxy, never TLS), one connection per call.
//
// Failures and what they are:
// - std::system_error: the family of an unreachable or refusing service.
//   Connection refused, reset (also a service that closes without
//   answering) and timed out carry the matching std::errc; an answer with
//   status 400 or more is its member LocalHttpError.
// - LocalProtocolError: the answer is not HTTP (bad status line or headers,
//   a body shorter than announced). Not of the family above.
// - zivora::InvalidValue: a port that is no number, a body that cannot be
//   written as JSON, or an answer below 400 whose body is empty or not JSON.
// - std::invalid_argument: a path or header that would break the framing.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "common/http_headers.h"
#include "common/json.h"

namespace zivora::http {

// Statuses of refusing local services; an error code's value is the status.
const std::error_category& local_http_category();

// A local service answered with status 400 or more. code().value() is the
// status; the answer's body is not kept.
class LocalHttpError : public std::system_error {
 public:
  explicit LocalHttpError(int status) : std::system_error(status, local_http_category()) {}
  int status() const { return code().value(); }
};

class LocalProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls a local service and returns the decoded JSON answer of any status
// below 400 (redirections are not followed).
// - body: absent, a GET without body; present, a POST carrying it as JSON.
// - headers: sent after the client's own; one of the same name (Host,
//   Accept-Encoding, Content-Length) replaces the client's own.
// - timeout: the one deadline of the whole call: connecting, sending and the
//   whole answer, head and body.
json::Value json_request(int port, std::string_view path,
                         const std::optional<json::Value>& body = std::nullopt,
                         const http::Headers& headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         const std::string& host = "127.0.0.1");
// Calls to a service of this computer that got no answer at all — the
// service not listening (its starter is restarting it), cutting the exchange
// off, staying silent past the call's deadline or not speaking HTTP — are
// the one failure every route that calls a sibling answers the same way: a
// refusal named for the user. From a catch block, rethrows the failure being
// handled as ApiError(503, `unavailable`) when it is such a one, whichever
// client made the call (json_request, or fetch and Stream of
// http_client.h), and unchanged otherwise: an answer with its own status, a
// request that could not be formed, an answer too large. The refusal names
// no cause, so a failure it replaces is logged first under `call`, what was
// asked of the sibling.
[[noreturn]] void rethrow_unanswered(const std::string& unavailable, std::string_view call);

// The same with the port given as text of decimal digits.
json::Value json_request(std::string_view port, std::string_view path,
                         const std::optional<json::Value>& body = std::nullopt,
                         const http::Headers& headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         const std::string& host = "127.0.0.1");

}  // namespace zivora::http
