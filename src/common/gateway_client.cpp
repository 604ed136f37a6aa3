#include "common/gateway_client.h"

#include <boost/asio/ip/address_v4.hpp>

#include "common/panel_cookie.h"
#include "common/secret_compare.h"

namespace zivora {
namespace {

// Four decimal parts without leading zeros, nothing around them: the only
// form the gateway writes a screen's address in.
bool strict_ipv4(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(text, error);
  return !error && address.to_string() == text;
}

}  // namespace

std::string gateway_client(const http::Request& request, std::string_view gateway_key) {
  const std::string& peer = request.peer_address();
  if (peer != "127.0.0.1" || gateway_key.empty()) return peer;
  const auto named = request.headers().get(kGatewayClientHeader);
  const auto key = request.headers().get(kGatewayKeyHeader);
  if (named && key && strict_ipv4(*named) && constant_time_equals(*key, gateway_key)) return *named;
  return peer;
}

}  // namespace zivora
