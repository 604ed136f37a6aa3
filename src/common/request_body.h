#pragma once
// The one reader of request bodies, for every route of every service: the
// announced length by the system's one rule (content_length.h) against the
// route's bounds, the body read within them (a chunked one too, its decoded
// bytes counted), and JSON text read strictly (json::parse_request: a name
// given twice is refused). A body cut short is refused, never used for
// what it holds. Each service answers a BodyRefusal in its own form.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/http_server.h"
#include "common/json.h"

namespace zivora::http {

// A body refused before anything of it was used.
class BodyRefusal : public std::runtime_error {
 public:
  enum class Kind {
    kMalformed,   // a Content-Length that is no number
    kOutOfRange,  // a length outside the route's bounds: negative, too large or too small
    kBroken,      // broken chunked framing, or a body that ended before all of it came
  };
  BodyRefusal(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool out_of_range() const { return kind_ == Kind::kOutOfRange; }
  // The answer is 400 in the service's own form.
  bool broken() const { return kind_ == Kind::kBroken; }

 private:
  Kind kind_;
};

// The lengths a route accepts, both included; a request without
// Content-Length or chunks announces 0.
struct BodyBounds {
  std::int64_t least = 0;
  std::int64_t most = 0;
};

// Checks the announced length against `bounds`; reads nothing. A chunked
// body announces none: its bounds are checked as it is read.
void check_body_length(const Request& request, BodyBounds bounds);

// The body's bytes, after the check above; the whole body or a refusal.
std::string read_body_bytes(Request& request, BodyBounds bounds);

// The body as strict JSON text, any JSON value. Text that is no JSON throws
// InvalidValue (from json::parse_request).
json::Value read_json_body(Request& request, BodyBounds bounds);

}  // namespace zivora::http
