#pragma once
// The gateway names the screen behind each request it forwards; the
// servers behind it bound what one client may hold by that name.
#include <string>

#include "common/http_server.h"

namespace zivora {

inline constexpr const char* kGatewayClientHeader = "X-Rur-Gateway-Client";

// Whom a request counts for in a server's per-client bound: the client the
// gateway names when the request comes over loopback, where the gateway
// runs, else the peer. A program of this computer could name anyone, but it
// could as well connect from any loopback address: the bound holds the
// network's clients, not the computer's own programs.
inline std::string bounded_client(const http::Request& request) {
  const std::string& peer = request.peer_address();
  const bool loopback = peer.starts_with("127.") || peer == "::1";
  if (loopback) {
    if (auto named = request.headers().get(kGatewayClientHeader); named && !named->empty())
      return *named;
  }
  return peer;
}

}  // namespace zivora
