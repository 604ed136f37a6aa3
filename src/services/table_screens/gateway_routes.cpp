#include "services/table_screens/gateway_routes.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/origin_check.h"
#include "platform/ascii_text.h"

namespace zivora::table_screens {
namespace {

struct Route {
  std::string_view path;
  bool prefix;
  bool post;  // POST as well as GET
  Target target;
};

// Disjoint rows: their order does not matter.
constexpr Route kRoutes[] = {
    {"/health", false, false, Target::kGateway},
    {"/api/v1/theme", false, false, Target::kTableServer},
    {"/s/", true, false, Target::kTableServer},
    {"/", false, false, Target::kTableServer},
    {"/mesa", false, false, Target::kTableServer},
    {"/app.js", false, false, Target::kTableServer},
    {"/style.css", false, false, Target::kTableServer},
    {"/standby.js", false, false, Target::kTableServer},
    {"/standby.css", false, false, Target::kTableServer},
    {"/api/v1/device/", true, true, Target::kTableServer},
    {"/device-media/", true, true, Target::kTableServer},
    {"/marcador", false, false, Target::kReplay},
    {"/score.js", false, false, Target::kReplay},
    {"/score.css", false, false, Target::kReplay},
    {"/device-frame.jpg", false, false, Target::kReplay},
    {"/api/score/state", false, true, Target::kReplay},
    {"/api/score/action", false, true, Target::kReplay},
    {"/api/score/preferences", false, false, Target::kReplay},
    {"/api/table-review/", true, false, Target::kReplay},
    {"/table-review-media/", true, false, Target::kReplay},
    {"/device-live/", true, false, Target::kReplay},
};

constexpr std::string_view kSupportPages[] = {
    "/soporte",    "/support.js",  "/support.css", "/privacidad",
    "/privacy.js", "/propietario", "/owner.js",    "/api/v1/panel/connect",
};
// The local monitor's routes (its token redemption and every desktop route,
// the support and privacy APIs among them) and the owner's API.
constexpr std::string_view kSupportPrefixes[] = {
    "/api/v1/device/desktop",
    "/api/v1/device/local",
    "/api/v1/owner/",
};

bool any_of_exact(std::string_view path, std::initializer_list<std::string_view> paths) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

Target upstream(std::string_view path, std::string_view method) {
  const bool get = method == "GET";
  if (!get && method != "POST") return Target::kNone;
  for (const Route& route : kRoutes) {
    const bool matches = route.prefix ? path.starts_with(route.path) : path == route.path;
    if (matches) return get || route.post ? route.target : Target::kNone;
  }
  return Target::kNone;
}

bool support_path(std::string_view path) {
  for (std::string_view page : kSupportPages) {
    if (path == page) return true;
  }
  for (std::string_view prefix : kSupportPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

bool configuration_path(std::string_view path) {
  return support_path(path) ||
         any_of_exact(path, {"/api/score/preferences", "/api/install-admin/connect"});
}

const PublicFile* public_app_file(std::string_view path) {
  for (const PublicFile& file : PUBLIC_APP_FILES) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

bool plain_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.find_first_of("%\\") != std::string_view::npos) return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    const bool last = end == path.size();
    if ((segment.empty() && !last) || segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

bool local_configuration(std::string_view peer_address, std::optional<std::string_view> host,
                         std::optional<std::string_view> origin, std::uint16_t server_port) {
  if (!host || !local_request(peer_address, *host, server_port)) return false;
  return !origin || origin_names_page(*origin, "http", ascii_lower(std::string(*host)));
}

}  // namespace zivora::table_screens
