// Share links: the public base address of this table, expiring links to a
// session's ready clips or to one clip, and the check of a link token.
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "clips/clip_service.h"
#include "common/api_error.h"
#include "common/errors.h"
#include "platform/network_addresses.h"
#include "sessions/store.h"

namespace zivora::clips {
namespace {

constexpr std::size_t kTokenBytes = 24;
constexpr double kDefaultShareHours = 24;
constexpr std::int64_t kDefaultPort = 8765;

constexpr std::string_view kNoLanAddress =
    "El clip se conserva en esta PC, pero no hay una dirección de red disponible para "
    "compartirlo. Conecta la PC y el celular al mismo Wi-Fi y vuelve a abrir Clips y QR.";
constexpr std::string_view kNotAnOrigin = "publicBaseUrl debe ser el origen HTTP(S) del servidor";

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether the desktop manages the network: the same rule as the managed LAN
// listener's, so that links follow the address that listener serves on.
bool managed(const json::Value& config) {
  if (const auto key = config.find("desktopManagedNetwork"); key != config.end()) {
    return json::truthy(*key);
  }
  if (const auto key = config.find("desktopMode"); key != config.end()) return json::truthy(*key);
  return false;
}

std::string port_text(const json::Value& port) {
  if (!port.is_number_integer()) throw TypeError("port debe ser un número entero");
  return std::to_string(port.get<std::int64_t>());
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host of an origin "scheme://host[:port]", IPv6 without its brackets;
// empty when the text is not such an origin (a path beyond "/", a query, a
// fragment or a user part).
std::string origin_host(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string scheme = lower(std::string(url.substr(0, colon)));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  // A "?" or "#" even without text after it would end up inside every link.
  if (rest.find_first_of("?#@") != std::string_view::npos) return {};
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return {};
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::string new_token() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw OsError("Generador aleatorio no disponible");
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  // 24 bytes are eight whole groups of three: no padding to leave out.
  for (std::size_t i = 0; i < kTokenBytes; i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) token += kAlphabet[(group >> shift) & 63];
  }
  return token;
}

constexpr std::string_view kReadyClips =
    "status='ready' AND id NOT IN (SELECT id FROM broadcast_exports)";

}  // namespace

std::string ClipService::base() {
  const json::Value config = *store.config();
  if (managed(config)) {
    const std::optional<std::string> found = lan_address_ ? lan_address_() : platform::local_ip();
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
    const std::string host = config.at("host").get<std::string>();
    const std::string port = port_text(config.at("port"));
    if (host == "0.0.0.0") {
      throw ApiError(422, "Configura publicBaseUrl con la IP LAN del servidor para crear QR");
    }
    url = "http://" + host + ":" + port;
  }
  if (origin_host(url).empty()) throw ApiError(422, std::string(kNotAnOrigin));
  return url;
}

json::Value ClipService::share(std::string_view kind, std::string_view target) {
  const std::string origin = base();
  if (kind == "session") {
    if (!store.session(target).value("mediaAvailable", true)) {
      throw ApiError(410, "El plazo de conservación de esta grabación venció");
    }
  }
  double hours = kDefaultShareHours;
  {
    const auto config = store.config();
    if (const auto given = config->find("shareHours"); given != config->end()) {
      if (!given->is_number()) throw TypeError("shareHours debe ser un número");
      hours = given->get<double>();
    }
  }
  const auto [token, expires] = store.db(
      [&](sqlite::Connection& db) -> std::pair<std::string, double> {
        if (kind != "session" &&
            !db.query_one("SELECT 1 FROM clips WHERE id=? AND " + std::string(kReadyClips),
                          target)) {
          throw ApiError(404, "Clip no disponible");
        }
        const double now = unix_now();
        if (auto valid = db.query_one(
                "SELECT token, expires FROM shares WHERE kind=? AND target=? AND expires>? AND "
                "revoked=0 ORDER BY expires DESC LIMIT 1",
                kind, target, now)) {
          return {valid->get<std::string>(0), valid->get<double>(1)};
        }
        std::string issued = new_token();
        const double until = now + hours * 3600;
        db.execute("INSERT INTO shares VALUES(?,?,?,?,0)", issued, kind, target, until);
        return {issued, until};
      },
      sqlite::Mode::Immediate);

  const std::string host = lower(origin_host(origin));
  json::Value answer = json::Value::object();
  answer["url"] = origin + "/s/" + token;
  answer["qr"] = origin + "/s/" + token + "/qr.svg";
  answer["qrPath"] = "/s/" + token + "/qr.svg";
  answer["expires"] = expires;
  answer["localOnly"] = host == "localhost" || host == "127.0.0.1" || host == "::1";
  return answer;
}

ResolvedLink ClipService::resolve(std::string_view token) {
  return store.db([&](sqlite::Connection& db) {
    auto row = db.query_one("SELECT * FROM shares WHERE token=? AND expires>? AND revoked=0", token,
                            unix_now());
    if (!row) throw ApiError(404, "Enlace vencido o no disponible");
    ResolvedLink resolved{row->to_json(), json::Value::array()};
    const std::string target = row->get<std::string>("target");
    const std::vector<sqlite::Row> clips =
        row->get<std::string>("kind") == "clip"
            ? db.query("SELECT * FROM clips WHERE id=? AND " + std::string(kReadyClips), target)
            : db.query("SELECT * FROM clips WHERE session_id=? AND " + std::string(kReadyClips) +
                           " ORDER BY created",
                       target);
    for (const sqlite::Row& clip : clips) resolved.clips.push_back(clip.to_json());
    return resolved;
  });
}

}  // namespace zivora::clips
