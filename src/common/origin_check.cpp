#include "common/origin_check.h"

#include <algorithm>

#include "platform/ascii_text.h"

namespace zivora {

std::string origin_authority(std::string_view origin) {
  const auto colon = origin.find(':');
  if (colon != std::string_view::npos && colon > 0 && ascii_letter(origin[0]) &&
      std::all_of(origin.begin(), origin.begin() + colon, scheme_char))
    origin.remove_prefix(colon + 1);
  if (!origin.starts_with("//")) return {};
  origin.remove_prefix(2);
  return std::string(origin.substr(0, origin.find_first_of("/?#")));
}

bool origin_names_host(std::string_view origin, std::string_view host) {
  const std::string authority = origin_authority(origin);
  return !authority.empty() && authority == host;
}

}  // namespace zivora
