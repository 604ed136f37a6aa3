/*
 * Reads a request body within a route's bounds and turns each way it can fail into a BodyRefusal.
 * The announced length is checked before anything is read, the received size afterwards, and JSON
 * is parsed only from a body that passed both.
 */
#include "common/request_body.h"

#include <optional>

namespace zivora::http {
namespace {

void check_bounds(std::int64_t length, BodyBounds bounds) {
  if (length < bounds.least || length > bounds.most)
    throw BodyRefusal(BodyRefusal::Kind::kOutOfRange, "body length out of bounds");
}

}  // namespace

void check_body_length(const Request& request, BodyBounds bounds) {
  if (request.chunked()) return;
  const std::optional<std::int64_t> length = request.announced_length().length();
  if (!length) throw BodyRefusal(BodyRefusal::Kind::kMalformed, "Content-Length is no integer");
  check_bounds(*length, bounds);
}

std::string read_body_bytes(Request& request, BodyBounds bounds) {
  check_body_length(request, bounds);
  // An announced 0 has already passed the bounds, so there is nothing to read; a chunked body has
  // to be read to learn its size.
  if (!request.chunked() && request.announced_length().length() == 0) return {};
  switch (request.read_body(static_cast<std::size_t>(bounds.most))) {
    case BodyRead::kComplete:
      // A chunked body skipped the first check: 3 bytes where `least` is 10 are refused only here.
      check_bounds(static_cast<std::int64_t>(request.body().size()), bounds);
      return request.body();
    case BodyRead::kTooLarge:
      throw BodyRefusal(BodyRefusal::Kind::kOutOfRange, "body above its bound");
    case BodyRead::kMalformed:
      throw BodyRefusal(BodyRefusal::Kind::kBroken, "broken chunked framing");
    case BodyRead::kTruncated:
      // What came may parse, and still not be what the client meant to send.
      throw BodyRefusal(BodyRefusal::Kind::kBroken, "body cut short");
  }
  return {};
}

json::Value read_json_body(Request& request, BodyBounds bounds) {
  return json::parse_request(read_body_bytes(request, bounds));
}

}  // namespace zivora::http
