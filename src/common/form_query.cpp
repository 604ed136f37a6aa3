#include "common/form_query.h"

#include "common/percent_encoding.h"

namespace zivora {

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals + 1 == pair.size()) continue;
    if (percent_decoded(pair.substr(0, equals), true) == name)
      return percent_decoded(pair.substr(equals + 1), true);
  }
  return std::nullopt;
}

std::vector<std::string> path_segments(std::string_view path) {
  while (path.starts_with("/")) path.remove_prefix(1);
  while (path.ends_with("/")) path.remove_suffix(1);
  std::vector<std::string> segments;
  for (std::size_t at = 0;;) {
    const auto slash = path.find('/', at);
    segments.emplace_back(path.substr(at, slash - at));
    if (slash == std::string_view::npos) return segments;
    at = slash + 1;
  }
}

}  // namespace zivora
