#pragma once
// The check of a service-origins registry ("korvane.service-origins.v1"):
// the approved HTTPS origins of each of the maker's services and the one to
// use. It approves aliases only; it never redirects around that approval.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::support {

// A URL split as RFC 3986 does: scheme and host in lower case; user and
// password absent or given (perhaps empty). Throws InvalidValue for a
// bracketed host left open and a port that is no number from 0 to 65535.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<int> port;
  std::string path;
  std::string query;
  std::string fragment;
};
UrlParts split_url(std::string_view url);

// The registry unchanged when every rule holds; InvalidValue with the
// broken rule's message otherwise.
const json::Value& validate_registry(const json::Value& registry);

}  // namespace zivora::support
