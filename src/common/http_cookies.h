#pragma once
// Reading the Cookie header of a request.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zivora::http {

using Cookies = std::map<std::string, std::string, std::less<>>;

// The cookies of a Cookie header, the last of a repeated name winning and
// quotes around a value dropped; nothing when any part of the header does not
// parse, so a malformed header carries no credential at all.
std::optional<Cookies> parse_cookies(std::string_view header);

}  // namespace zivora::http
