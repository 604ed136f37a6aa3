#pragma once
// The origin at which phones and laptops on the venue's network reach this
// table server: the base of clip share links and of viewer grant addresses.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::venue {

// The computer's current LAN address, asked anew at every use while the
// desktop manages the network; nothing when it has none.
using LanAddress = std::function<std::optional<std::string>()>;

// "http://<LAN address>:<port>" while the desktop manages the network
// (`lan_address`, or the computer's own detection when empty), else
// `publicBaseUrl` without its trailing "/", else the listener's host and
// port. ApiError 422 when there is no usable LAN address, when the listener
// is bound to every address, or when the result is not an HTTP(S) origin;
// TypeError for a port or publicBaseUrl of the wrong type.
std::string public_base(const json::Value& config, const LanAddress& lan_address = {});

// The host of an origin "scheme://host[:port]", IPv6 without its brackets;
// empty when the text is not such an origin (a path beyond "/", a query, a
// fragment or a user part).
std::string origin_host(std::string_view url);

}  // namespace zivora::venue
