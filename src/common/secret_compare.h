#pragma once
#include <string_view>

namespace zivora {

// Equality of a presented secret (token, key, cookie) and the expected one
// whose duration does not depend on where the texts differ; only the length
// shows.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace zivora
