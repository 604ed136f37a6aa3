#pragma once
// Values derived from the administrator token: the table panel's
// `rur_panel` cookie and the gateway's key. The table server checks them,
// and support reports treat them as secrets like the token itself.
#include <string>
#include <string_view>

namespace zivora {

// Lowercase hex HMAC-SHA256 of a fixed label keyed by the administrator
// token, so that a new token invalidates every panel.
std::string panel_cookie_value(std::string_view api_token);

// The table-screen gateway's proof, in `X-Rur-Gateway-Key`, that the screen
// address it relays in `X-Rur-Gateway-Client` is its own word: the same MAC
// of another label, so only a process that holds the token can name a
// screen.
inline constexpr const char* kGatewayKeyHeader = "X-Rur-Gateway-Key";
std::string gateway_key_value(std::string_view api_token);

}  // namespace zivora
