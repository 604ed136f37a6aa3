/*
 * Decides whether a request comes from the local panel and reads the credentials and client
 * address it carries. The panel's cookie is not stored: its value is derived from the
 * administrator token in the configuration and computed again for each check. A panel request must
 * first pass the locality test, and only then is its cookie compared with that value. The
 * remaining handler methods read the owner's cookie, choose the client address to report and close
 * the desktop window.
 */
#include "table_api/client_credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "camera/text_rules.h"
#include "common/api_error.h"
#include "common/errors.h"
#include "common/http_cookies.h"
#include "sessions/store.h"
#include "table_api/handler.h"

namespace zivora::table_api {
namespace {

// The same in every installation: the token is the secret, the label only
// keeps this MAC apart from any other use of the token.
constexpr std::string_view kPanelLabel = "zivora-rur-panel-1";
// Pins the label's length, which goes into the MAC; changing the label in any way makes the panel
// cookies already handed out stop matching.
static_assert(kPanelLabel.size() == 18);

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> cookie(std::string_view header, std::string_view name) {
  auto cookies = http::parse_cookies(header);
  if (!cookies) return std::nullopt;
  auto found = cookies->find(name);
  if (found == cookies->end()) return std::nullopt;
  return found->second;
}

}  // namespace

// The port must be written out: for a listener on 8080, "LOCALHOST:8080" passes and "localhost"
// does not. A Host with another name fails even when the connection comes over loopback.
bool is_local(std::string_view peer_address, std::string_view host_header,
              std::uint16_t listener_port) {
  if (peer_address != "127.0.0.1") return false;
  std::string host = lower(host_header);
  std::string port = std::to_string(listener_port);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

std::string panel_cookie_value(std::string_view api_token) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), api_token.data(), int(api_token.size()),
            reinterpret_cast<const unsigned char*>(kPanelLabel.data()), kPanelLabel.size(), mac,
            &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first, so 0x3f becomes "3f" and the 32 bytes give 64
    // characters.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still spend the time of a comparison; only the length is revealed.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- the request's view ---------------------------------------------------

bool RequestHandler::local_panel() const {
  return is_local(request_.peer_address(), request_.header("Host"), request_.local_port());
}

// Reads the token from the configuration at each call, so a changed token applies from the next
// check.
std::string RequestHandler::panel_cookie() {
  const json::Value& token = config().at("apiToken");
  if (!token.is_string()) throw TypeError("apiToken must be text");
  return panel_cookie_value(token.get_ref<const std::string&>());
}

bool RequestHandler::panel_authenticated() {
  if (!local_panel()) return false;
  auto presented = cookie(request_.header("Cookie"), "rur_panel");
  if (!presented) return false;
  return constant_time_equals(*presented, panel_cookie());
}

std::string RequestHandler::client_address() const {
  const std::string& peer = request_.peer_address();
  if (peer == "127.0.0.1") {
    // Only the gateway's own loopback connection may name another client.
    const auto relayed = request_.headers().get("X-Rur-Gateway-Client");
    // A relayed value that is not an IPv4 address is ignored and the peer's own address is
    // returned.
    if (relayed && camera::parse_ipv4(*relayed)) return *relayed;
  }
  return peer;
}

json::Value RequestHandler::close_desktop_window() {
  if (!server_.close_window(config())) {
    throw ApiError(409,
                   "Abre la mesa desde el acceso directo actualizado. Para cerrar esta ventana usa "
                   "Alt + F4.");
  }
  return {{"closed", true}, {"recordingContinues", true}};
}

// Empty when the cookie is missing or the Cookie header cannot be parsed.
std::string RequestHandler::owner_token() const {
  return cookie(request_.header("Cookie"), "zivora_owner").value_or(std::string());
}

}  // namespace zivora::table_api
