#pragma once
// The pieces of the table server's client credentials that need no request:
// the locality test, the panel cookie's value and the constant-time
// comparison every credential check goes through.
#include <cstdint>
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

// Equality whose duration does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace zivora::table_api
