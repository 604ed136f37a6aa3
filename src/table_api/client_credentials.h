#pragma once
// The pieces of the table server's client credentials that need no request:
// the locality test, the panel cookie's value, cookie reading and the
// constant-time comparison every credential check goes through.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zivora::table_api {

// A request is local when it comes from 127.0.0.1 exactly and names, in its
// Host header (any letter case), 127.0.0.1 or localhost with the port of the
// listener that accepted it.
bool is_local(std::string_view peer_address, std::string_view host_header,
              std::uint16_t listener_port);

// The `rur_panel` value: lowercase hex HMAC-SHA256 of a fixed label keyed by
// the administrator token, so that a new token invalidates every panel.
std::string panel_cookie_value(std::string_view api_token);

// The cookies of a Cookie header, the last of a repeated name winning and
// quotes around a value dropped; nothing when any part of the header does not
// parse, so a malformed header carries no credential at all.
std::optional<std::map<std::string, std::string, std::less<>>> parse_cookies(
    std::string_view header);

// Equality whose duration does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace zivora::table_api
