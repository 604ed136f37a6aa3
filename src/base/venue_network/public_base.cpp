/*
 * Builds the origin that shared links start with, in one of two ways. A managed configuration gets
 * the address that the lookup gives at this call, and its publicBaseUrl and host are not read.
 * Otherwise publicBaseUrl is used, or host and port when it is absent or empty, and the result
 * must pass origin_host, whose empty answer means a refusal.
 */
#include "base/venue_network/public_base.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdint>

#include "base/venue_network/venue_network.h"
#include "common/api_error.h"
#include "common/config_flags.h"
#include "platform/ascii_text.h"
#include "platform/errors.h"

namespace zivora::venue {
namespace {

constexpr std::int64_t kDefaultPort = 8765;

constexpr std::string_view kNoLanAddress =
    "El clip se conserva en esta PC, pero no hay una dirección de red disponible para "
    "compartirlo. Conecta la PC y el celular al mismo Wi-Fi y vuelve a abrir Clips y QR.";
constexpr std::string_view kNotAnOrigin = "publicBaseUrl debe ser el origen HTTP(S) del servidor";

std::string port_text(const json::Value& port) {
  if (!port.is_number_integer()) throw TypeError("port debe ser un número entero");
  return std::to_string(port.get<std::int64_t>());
}

}  // namespace

std::string public_base(const json::Value& config, const LanAddress& lan_address) {
  if (managed(config)) {
    // A caller may supply its own lookup; an empty one falls back to local_ip.
    const std::optional<std::string> found = lan_address ? lan_address() : venue::local_ip();
    boost::system::error_code error;
    const auto address =
        found ? boost::asio::ip::make_address(*found, error) : boost::asio::ip::address();
    const bool unusable =
        !found || error || address.is_loopback() || address.is_unspecified() ||
        address.is_multicast() ||
        (address.is_v4() && (address.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u) ||
        (address.is_v6() && address.to_v6().is_link_local());
    if (unusable) throw ApiError(422, std::string(kNoLanAddress));
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const auto port = config.find("port");
    return "http://" + host + ":" +
           (port == config.end() ? std::to_string(kDefaultPort) : port_text(*port));
  }

  std::string url;
  if (const auto given = config.find("publicBaseUrl"); given != config.end()) {
    if (!given->is_string()) throw TypeError("publicBaseUrl debe ser un texto");
    url = given->get<std::string>();
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) {
    // Unlike the managed way, no default port applies here: `at` throws when host or port is
    // missing.
    const std::string host = config.at("host").get<std::string>();
    const std::string port = port_text(config.at("port"));
    // This address means listening on every interface; a phone cannot open it.
    if (host == "0.0.0.0") {
      throw ApiError(422, "Configura publicBaseUrl con la IP LAN del servidor para crear QR");
    }
    url = "http://" + host + ":" + port;
  }
  if (origin_host(url).empty()) throw ApiError(422, std::string(kNotAnOrigin));
  return url;
}

std::string origin_host(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string scheme = ascii_lower(std::string(url.substr(0, colon)));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  // A "?" or "#" even without text after it would end up inside every link.
  if (rest.find_first_of("?#@") != std::string_view::npos) return {};
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A lone "/" may follow the host, but no longer path.
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return {};
  // Handled before the cut at the first colon, which would leave "[fd00" of "[fd00::5]:8765".
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace zivora::venue
