#pragma once
// Whom a request counts for behind the table-screen gateway. The gateway
// forwards each screen's request over its own loopback connection, naming
// the screen's address and proving with its key that the name is its own
// word. The table server and the replay service count a request for that
// screen by this one rule: its attempts and its clips, and its share of
// their connections.
#include <string>
#include <string_view>

#include "common/http_server.h"

namespace zivora {

inline constexpr const char* kGatewayClientHeader = "X-Rur-Gateway-Client";

// The screen the gateway names, when the request comes from 127.0.0.1 (the
// gateway's own connection) with the gateway's key `gateway_key`
// (gateway_key_value of the administrator token; when empty, no name is
// believed) and names a strict dotted IPv4 address; else the peer's own
// address. Only a process holding the token knows the key, so no other
// program of this computer can name a client.
std::string gateway_client(const http::Request& request, std::string_view gateway_key);

}  // namespace zivora
