#pragma once
// The pieces of the table server's client credentials that need no request:
// the locality test and the panel cookie's value.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/panel_cookie.h"

namespace zivora::table_api {

// A request is local when it comes from 127.0.0.1 exactly and names, in its
// Host header (any letter case), 127.0.0.1 or localhost with the port of the
// listener that accepted it.
bool is_local(std::string_view peer_address, std::string_view host_header,
              std::uint16_t listener_port);

using zivora::panel_cookie_value;

}  // namespace zivora::table_api
