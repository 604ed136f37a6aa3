#pragma once
// The value of the table panel's `rur_panel` cookie, derived from the
// administrator token: the table server checks it, and support reports
// treat it as a secret like the token itself.
#include <string>
#include <string_view>

namespace zivora {

// Lowercase hex HMAC-SHA256 of a fixed label keyed by the administrator
// token, so that a new token invalidates every panel.
std::string panel_cookie_value(std::string_view api_token);

}  // namespace zivora
