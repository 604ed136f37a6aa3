#pragma once
// What the table-screen gateway does with a request path, decided from the
// path and method alone: the allow-list of forwarded paths, the table's
// configuration paths that only its own computer may reach, and the public
// files the gateway serves itself.
//
// Paths are routing paths: the request target's path component, without
// query and fragment, never percent-decoded.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zivora::table_screens {

enum class Target {
  kNone,         // not reachable through the gateway: 404
  kGateway,      // answered by the gateway itself (GET "/health")
  kTableServer,  // 127.0.0.1 at the table server's port
  kReplay,       // the replay service's address and port
};

// The target of a path and method by the allow-list; only GET and POST have
// one.
Target upstream(std::string_view path, std::string_view method);

// Paths of the table's configuration: its owner, support and privacy pages
// and APIs, the panel and laptop-administration connections, the game
// preferences and the local monitor's routes.
bool configuration_path(std::string_view path);
// The configuration paths that lead to the table server (all of them but
// "/api/score/preferences" and "/api/install-admin/connect").
bool support_path(std::string_view path);

struct PublicFile {
  std::string_view path;  // the file of the same name in the program's `web` folder
  std::string_view content_type;
};
// The files that the table screens' pages share, served by the gateway.
inline constexpr PublicFile PUBLIC_APP_FILES[] = {
    {"/mesa.webmanifest", "application/manifest+json"},
    {"/app-icon.png", "image/png"},
    {"/app-icon-192.png", "image/png"},
    {"/app-icon-512.png", "image/png"},
    {"/hls.min.js", "text/javascript"},
    {"/standby-technology.png", "image/png"},
    {"/standby-club.png", "image/png"},
    {"/standby-modern.png", "image/png"},
    {"/preview-technology.png", "image/png"},
    {"/preview-club.png", "image/png"},
    {"/preview-modern.png", "image/png"},
    {"/game-art-v2.webp", "image/webp"},
    {"/standby-carom-v2.webp", "image/webp"},
    {"/theme.js", "text/javascript"},
    {"/settings-ui.js", "text/javascript"},
    {"/admin-navigation.js", "text/javascript"},
    {"/touch-keyboard.js", "text/javascript"},
    {"/access-link.js", "text/javascript"},
    {"/page-common.js", "text/javascript"},
    {"/theme.css", "text/css"},
    {"/settings-ui.css", "text/css"},
    {"/admin-navigation.css", "text/css"},
    {"/touch-keyboard.css", "text/css"},
};
const PublicFile* public_app_file(std::string_view path);

// False for a path a server could read otherwise than as written: one with
// a percent escape, a backslash, an empty segment or a "." or ".." segment.
// The gateway routes such a path nowhere, so that no spelling of a
// local-only route slips past the decisions above.
bool plain_path(std::string_view path);

// The request names the gateway from the table's own computer: the client
// is 127.0.0.1, the Host (any letter case) is "127.0.0.1:" or "localhost:"
// and the gateway's port, and the Origin is absent or "http://" and that
// Host in lower case.
bool local_configuration(std::string_view peer_address, std::optional<std::string_view> host,
                         std::optional<std::string_view> origin, std::uint16_t server_port);

}  // namespace zivora::table_screens
