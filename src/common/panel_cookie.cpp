#include "common/panel_cookie.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace zivora {

namespace {

// The same in every installation: the token is the secret, the label only
// keeps this MAC apart from any other use of the token.
constexpr std::string_view kPanelLabel = "zivora-rur-panel-1";
static_assert(kPanelLabel.size() == 18);
constexpr std::string_view kGatewayLabel = "zivora-rur-gateway-client-1";

std::string token_mac(std::string_view api_token, std::string_view label) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), api_token.data(), int(api_token.size()),
            reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string panel_cookie_value(std::string_view api_token) {
  return token_mac(api_token, kPanelLabel);
}

std::string gateway_key_value(std::string_view api_token) {
  return token_mac(api_token, kGatewayLabel);
}

}  // namespace zivora
