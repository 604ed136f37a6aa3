#pragma once
// Reading a request target: its query string as an HTML form ("&"-separated
// name=value pairs, "+" standing for a blank and percent escapes decoded)
// and its path as segments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivora {

// The first value given for `name`. A pair with an empty value, or without
// "=", counts as absent. A "%" not followed by two hexadecimal digits stays
// as it is.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

// The path without its outer "/" characters, cut at every "/"; inner empty
// segments stay.
std::vector<std::string> path_segments(std::string_view path);

}  // namespace zivora
