#pragma once
// The query string of a request target read as an HTML form: "&"-separated
// name=value pairs, "+" standing for a blank and percent escapes decoded.
#include <optional>
#include <string>
#include <string_view>

namespace zivora {

// The first value given for `name`. A pair with an empty value, or without
// "=", counts as absent. A "%" not followed by two hexadecimal digits stays
// as it is.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

}  // namespace zivora
