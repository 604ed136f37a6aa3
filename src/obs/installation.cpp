/*
 * Decides who may administer the installation through the replay service, and answers the one
 * route that gives a browser its admin cookie. admin accepts the configured token as a bearer
 * credential, or the cookie when the request is local and owner_allowed agrees. The cookie is a
 * MAC keyed with that token, so it is recomputed instead of stored, and a changed token ends the
 * cookies given out before. Refusals travel as ReplayError with a status, malformed input as
 * InvalidValue.
 */
#include "obs/installation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "app/build_constants.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/http_cookies.h"
#include "common/random.h"
#include "replay/handler.h"
#include "replay/replay.h"

namespace zivora::obs {
namespace {

constexpr std::chrono::seconds kBusyTimeout{10};
constexpr std::chrono::seconds kOwnerStatusTimeout{3};
// Bounds both a POST body and the owner status answer.
constexpr std::size_t kMaxBody = 4096;
constexpr const char* kInvalid = "Solicitud inválida";
constexpr const char* kForeignOrigin = "Origen no autorizado";
// The same in every installation: the token is the secret, the label only
// keeps this MAC apart from any other use of the token.
constexpr std::string_view kAdminCookieLabel = "rur-install-admin-v1";
static_assert(kAdminCookieLabel.size() == 20);

// Changes ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return text;
}

// Null counts as missing. A value that is not text is written as JSON, so a port given as 8765 or
// "8765" reads the same.
std::string config_text(const json::Value& config, const char* key, const std::string& fallback) {
  const auto found = config.find(key);
  if (found == config.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// The administrator token; nothing when none is configured, so that an
// empty token never makes "Bearer " a credential.
std::optional<std::string> api_token(const json::Value& config) {
  const auto found = config.find("apiToken");
  if (found == config.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the time does not tell how much
// of a guess was right.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool loopback_address(const std::string& text) {
  boost::system::error_code failure;
  const auto address = boost::asio::ip::make_address(text, failure);
  return !failure && address.is_loopback();
}

// The network location of an Origin as a URL split gives it: after "//",
// up to the next "/", "?" or "#"; empty without "//".
std::string origin_authority(std::string_view origin) {
  const auto colon = origin.find(':');
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  if (colon != std::string_view::npos && colon > 0 &&
      ((origin[0] >= 'a' && origin[0] <= 'z') || (origin[0] >= 'A' && origin[0] <= 'Z')) &&
      std::all_of(origin.begin(), origin.begin() + colon, scheme_char))
    origin.remove_prefix(colon + 1);
  if (!origin.starts_with("//")) return {};
  origin.remove_prefix(2);
  return std::string(origin.substr(0, origin.find_first_of("/?#")));
}

// Content-Length as a decimal integer, sign allowed; a value past the
// 64-bit range counts as too large. Anything else is malformed input.
long long content_length(const std::string& text) {
  // A missing length becomes 0, which body then refuses as out of range.
  if (text.empty()) return 0;
  std::string_view digits = text;
  const bool negative = digits.starts_with("-");
  if (negative || digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw InvalidValue("Content-Length is not an integer");
  long long value = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Twenty nines become 4097, or -1 with a minus sign, and body answers 413 to both instead of
  // reporting malformed input.
  if (failure == std::errc::result_out_of_range) return negative ? -1 : kMaxBody + 1;
  return negative ? -value : value;
}

}  // namespace

Installation::Installation(replay::Replay& replay) : replay(replay) {}

sqlite::Connection Installation::db() const {
  return sqlite::Connection::open(replay.database, {.busy_timeout = kBusyTimeout});
}

replay::ReplayError Installation::error(int status, const std::string& message) {
  return {status, message};
}

bool Installation::local(const replay::Handler& handler) const {
  const http::Request& request = handler.request;
  // The peer alone does not suffice: a browser on this computer can reach the port under a foreign
  // host name, so Host must also name loopback with the port of this connection.
  if (request.peer_address() != "127.0.0.1") return false;
  const std::string host = lower(request.header("Host"));
  const std::string port = ":" + std::to_string(request.local_port());
  if (host == "127.0.0.1" + port || host == "localhost" + port) return true;
  const std::string replay_host = config_text(replay.config, "replayHost", "127.0.0.1");
  return loopback_address(replay_host) && host == lower(replay_host) + port;
}

bool Installation::admin(const replay::Handler& handler) const {
  const auto token = api_token(replay.config);
  // Tried first because it needs neither the database nor the table server. The whole header is
  // compared, so the "Bearer " prefix must match exactly.
  if (token && same_text(handler.request.header("Authorization"), "Bearer " + *token)) return true;
  if (!owner_allowed(handler)) return false;
  const auto cookies = http::parse_cookies(handler.request.header("Cookie"));
  // The token is checked here because admin_cookie throws without one, which would turn a plain
  // refusal into an error.
  if (!cookies || !token || !local(handler)) return false;
  const auto presented = cookies->find("rur_install_admin");
  return presented != cookies->end() && same_text(presented->second, admin_cookie());
}

std::string Installation::admin_cookie() const {
  const auto token = api_token(replay.config);
  if (!token) throw InvalidValue("apiToken is not configured");
  // The buffer fits the largest digest; SHA-256 fills 32 bytes of it, so the cookie value has 64
  // hexadecimal characters.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), token->data(), int(token->size()),
            reinterpret_cast<const unsigned char*>(kAdminCookieLabel.data()),
            kAdminCookieLabel.size(), mac, &length))
    throw std::runtime_error("HMAC-SHA256 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(mac), length));
}

bool Installation::owner_allowed(const replay::Handler& handler) const {
  bool required = app::COMMERCIAL_BUILD;
  {
    // The block closes the connection before the HTTP request, so the database is not kept open
    // while the table server answers.
    sqlite::Connection connection = db();
    // The table is looked up first because selecting from one that does not exist would fail.
    // Without the table or its row, a build that is not commercial has no owner to ask and lets
    // the request pass.
    if (connection.query_one(
            "SELECT 1 FROM sqlite_master WHERE type='table' AND name='zivora_local_owner'") &&
        !required)
      required = connection.query_one("SELECT 1 FROM zivora_local_owner WHERE id=1").has_value();
  }
  if (!required) return true;
  if (!local(handler)) return false;

  http::ClientRequest ask;
  ask.url =
      "http://127.0.0.1:" + config_text(replay.config, "port", "8765") + "/api/v1/owner/status";
  // The caller's cookies go on unchanged, since the table server is the one that knows its
  // sessions. No answer, another status or invalid JSON all count as a refusal.
  ask.headers = {{"Cookie", handler.request.header("Cookie")}};
  ask.timeout = kOwnerStatusTimeout;
  ask.connect_timeout = kOwnerStatusTimeout;
  ask.max_response_bytes = kMaxBody;
  http::ClientResponse answer;
  try {
    answer = http::fetch(ask);
  } catch (const http::TransportError&) {
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
  if (answer.status != 200) return false;
  json::Value status;
  try {
    status = json::parse_strict(answer.body);
  } catch (const InvalidValue&) {
    return false;
  }
  // The table server's own answer of another shape is a fault, not a "no".
  if (!status.is_object()) throw std::runtime_error("owner status is not a JSON object");
  // Only the JSON value true counts; a missing field reads as null and gives false.
  return status.value("authenticated", json::Value()) == true;
}

// Returns an empty text both for a header that does not parse and for an absent cookie.
std::string Installation::cookie(const http::Headers& headers) {
  const auto cookies = http::parse_cookies(headers.value("Cookie"));
  if (!cookies) return {};
  const auto found = cookies->find("rur_install");
  return found == cookies->end() ? std::string() : found->second;
}

void Installation::check_post(const replay::Handler& handler) const {
  check_marked_post(handler.request, "X-Rur-Install");
}

json::Value Installation::body(replay::Handler& handler) const {
  http::Request& request = handler.request;
  const long long length = content_length(request.header("Content-Length"));
  // Accepts 1 to 4096 bytes and decides before reading the body, so an oversized one is refused by
  // its declared length.
  if (length < 1 || length > static_cast<long long>(kMaxBody)) throw error(413, kInvalid);
  if (request.read_body(kMaxBody) != http::BodyRead::kComplete) throw InvalidValue(kInvalid);
  // Numbers too large for 64 bits read as floating point, so that they meet
  // the same refusal as any other value out of range.
  json::Value value;
  try {
    value = json::Value::parse(request.body());
  } catch (const json::Value::parse_error& failure) {
    throw InvalidValue(failure.what());
  }
  if (!value.is_object()) throw error(422, kInvalid);
  return value;
}

void Installation::handle(replay::Handler& handler, const std::string& method,
                          const std::string& path) const {
  if (method == "POST" && path == "/api/install-admin/connect") {
    // The marker is checked before the owner, so a foreign page's request never causes a call to
    // the table server.
    check_post(handler);
    if (!local(handler))
      throw error(403, "La conexión automática requiere la computadora del servidor");
    if (!owner_allowed(handler))
      throw error(401, "Entra como ADM desde la configuración de la mesa.");
    // The cookie lasts eight hours, is hidden from page scripts and is not sent with cross-site
    // requests. Without a configured token admin_cookie throws and nothing is sent.
    handler.send(200, json::Value{{"connected", true}},
                 {{"Set-Cookie", "rur_install_admin=" + admin_cookie() +
                                     "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800"}});
    return;
  }
  throw error(404, "Acción no disponible");
}

void check_marked_post(const http::Request& request, std::string_view marker) {
  // A page of another origin cannot add this header without the browser first asking the server
  // for permission.
  if (request.header(marker) != "1") throw replay::ReplayError(403, kForeignOrigin);
  const std::string origin = request.header("Origin");
  if (origin.empty()) return;
  const auto host = request.headers().get("Host");
  const std::string authority = origin_authority(origin);
  if (!host || authority.empty() || authority != *host)
    throw replay::ReplayError(403, kForeignOrigin);
}

}  // namespace zivora::obs
