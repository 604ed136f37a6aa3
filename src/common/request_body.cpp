#include "common/request_body.h"

#include <optional>

namespace zivora::http {

void check_body_length(const Request& request, BodyBounds bounds) {
  const std::optional<std::int64_t> length = request.announced_length().length();
  if (!length) throw BodyRefusal(BodyRefusal::Kind::kMalformed, "Content-Length is no integer");
  if (*length < bounds.least || *length > bounds.most)
    throw BodyRefusal(BodyRefusal::Kind::kOutOfRange, "Content-Length out of bounds");
}

std::string read_body_bytes(Request& request, BodyBounds bounds) {
  check_body_length(request, bounds);
  if (request.announced_length().length() == 0) return {};
  switch (request.read_body(static_cast<std::size_t>(bounds.most))) {
    case BodyRead::kComplete:
    case BodyRead::kTruncated:
      return request.body();
    case BodyRead::kTooLarge:
      throw BodyRefusal(BodyRefusal::Kind::kOutOfRange, "body above its bound");
    case BodyRead::kMalformed:
      throw BodyRefusal(BodyRefusal::Kind::kMalformed, "broken body framing");
  }
  return {};
}

json::Value read_json_body(Request& request, BodyBounds bounds) {
  return json::parse_strict(read_body_bytes(request, bounds));
}

}  // namespace zivora::http
