/*
 * Links broadcast laptops to a table: an administrator obtains a short-lived code, a laptop trades
 * it for a token, and the token opens that laptop's page, scene collection and instructions.
 * handle is the entry; it checks who is asking and then calls issue, pair, bundle or instructions.
 * Codes, attempts and grants live in the replay database, where codes and tokens are stored as
 * SHA-256 hashes. Methods open their own connections, so agreement between requests rests on
 * transactions and not on members. Refusals are thrown, and a reply is sent only after its work
 * has succeeded.
 */
#include "services/replay/obs/installation.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/program/build_constants.h"
#include "common/clock.h"
#include "common/config_text.h"
#include "common/form_query.h"
#include "common/http_client.h"
#include "common/http_cookies.h"
#include "common/origin_check.h"
#include "common/random.h"
#include "common/request_body.h"
#include "common/secret_compare.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "platform/ascii_text.h"
#include "platform/errors.h"
#include "services/replay/obs/scene_collection.h"
#include "services/replay/replay_core/quick_replay.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/replay_core/responder.h"

namespace zivora::obs {
namespace {

constexpr std::chrono::seconds kBusyTimeout{10};
constexpr std::chrono::seconds kOwnerStatusTimeout{3};
// Limits both the request bodies read here and the owner status answer fetched from the table
// server.
constexpr std::size_t kMaxBody = 4096;
constexpr const char* kInvalid = "Solicitud inválida";
constexpr const char* kForeignOrigin = "Origen no autorizado";
// Both times are in seconds: a code lives five minutes, and attempts are counted over ten minutes,
// the wait that the refusal message names.
constexpr double kCodeLifetime = 300;
constexpr double kAttemptWindow = 600;
constexpr std::int64_t kAttemptsPerActor = 10;
constexpr std::size_t kNameLimit = 80;
// The range for a grant's life in hours, both ends allowed; 720 hours are 30 days.
constexpr double kShortestHours = 1;
constexpr double kLongestHours = 720;
constexpr const char* kDefaultCodeName = "Laptop de transmisión";
constexpr const char* kDefaultLaptopName = "Laptop OBS";
constexpr const char* kCollectionFile = "Korvane-Zivora-Z9Q-OBS.json";
constexpr const char* kInstructionsFile = "Instrucciones-Korvane-Zivora-Z9Q-OBS.txt";
constexpr const char* kObsDownload = "https://obsproject.com/download";
// The same in every installation: the token is the secret, the label only
// keeps this MAC apart from any other use of the token.
constexpr std::string_view kAdminCookieLabel = "rur-install-admin-v1";
// Guards the label against an accidental edit of its length. Any change to the label changes the
// administrator cookie, so browsers holding the old one would have to connect again.
static_assert(kAdminCookieLabel.size() == 20);

// The administrator token; nothing when none is configured, so that an
// empty token never makes "Bearer " a credential.
std::optional<std::string> api_token(const json::Value& config) {
  const auto found = config.find("apiToken");
  if (found == config.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

// A name as typed: no control character anywhere, 1 to 80 characters once
// Unicode white space is trimmed from both ends. The trimmed text, or
// nothing.
std::optional<std::string> checked_name(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto points = code_points(value.get_ref<const std::string&>());
  // Control characters are looked for before trimming, so "Laptop\n" is refused while " Laptop "
  // becomes "Laptop".
  if (!points || std::any_of(points->begin(), points->end(), [](char32_t c) { return c < 0x20; }))
    return std::nullopt;
  const std::u32string trimmed = trim_unicode_space(*points);
  // The limit counts code points, not bytes: 80 accented letters pass although they take more than
  // 80 bytes in UTF-8.
  if (trimmed.empty() || trimmed.size() > kNameLimit) return std::nullopt;
  return to_utf8(trimmed);
}

// The code as typed without the spaces and hyphens people put between
// digits; a JSON integer counts as its decimal text. Nothing for any other
// value, which matches no code.
std::optional<std::string> typed_code(const json::Value& body) {
  const auto given = body.find("code");
  std::string code;
  if (given == body.end()) {
    // A missing code becomes empty text and goes through the same lookup as a wrong one.
    code = "";
  } else if (given->is_string()) {
    code = given->get<std::string>();
  } else if (given->is_number_integer()) {
    code = given->dump();
  } else {
    return std::nullopt;
  }
  // "1234-56 78" becomes "12345678", the form in which issue hashed it.
  std::erase_if(code, [](char c) { return c == ' ' || c == '-'; });
  return code;
}

// "scheme://host" of an origin by the generic URL syntax: the scheme and
// the host in lower case, without user information, port, path or the
// brackets of an IPv6 literal. InvalidValue without an authority.
std::pair<std::string, std::string> scheme_and_host(const std::string& origin) {
  const auto colon = origin.find(':');
  if (colon == std::string::npos || colon == 0) throw InvalidValue("publicBaseUrl sin esquema");
  std::string_view rest = std::string_view(origin).substr(colon + 1);
  if (!rest.starts_with("//")) throw InvalidValue("publicBaseUrl sin servidor");
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user information, so an earlier one inside it does not cut the host short.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 literal contains colons, so its end is the bracket and not the first colon:
  // "[::1]:9000" gives "::1".
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw InvalidValue("publicBaseUrl con IPv6 sin cerrar");
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) throw InvalidValue("publicBaseUrl sin servidor");
  return {ascii_lower(origin.substr(0, colon)), ascii_lower(std::string(host))};
}

// The whole seconds the grant has left, at least one: the cookie's life.
long long seconds_left(double expires) {
  // The cast drops the fraction, so 59.9 seconds become 59. The floor of one matters because a
  // Max-Age of zero or less tells the browser to delete the cookie.
  const auto left = static_cast<long long>(expires - unix_now());
  return std::max(left, 1LL);
}

std::string attachment(const char* file) {
  return std::string("attachment; filename=\"") + file + "\"";
}

}  // namespace

// Safe to repeat at each start, since existing tables are left as they are. Only the code and
// attempt tables are created here; broadcast_grants, which pair writes to, must already exist.
Installation::Installation(replay::ReplayCore& replay) : replay(replay) {
  db().exec(
      "CREATE TABLE IF NOT EXISTS obs_install_codes(id TEXT PRIMARY KEY, code_hash TEXT UNIQUE "
      "NOT NULL, table_id TEXT NOT NULL, name TEXT NOT NULL, hours REAL NOT NULL, expires REAL "
      "NOT NULL, used INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS obs_install_attempts(actor TEXT NOT NULL, at REAL NOT NULL);");
}

// Each call opens a new connection, which waits up to ten seconds for a lock held by another
// thread or by the table server.
sqlite::Connection Installation::db() const {
  return sqlite::Connection::open(replay.database, {.busy_timeout = kBusyTimeout});
}

replay::ReplayError Installation::error(int status, const std::string& message) {
  return {status, message};
}

bool Installation::local(const replay::Responder& handler) const {
  const http::Request& request = handler.request;
  if (local_request(request.peer_address(), request.header("Host"), request.local_port()))
    return true;
  // The fallback takes IPv4 loopback callers only. The Host header must then equal replayHost with
  // the local port, apart from letter case, and replayHost must itself name loopback; a Host
  // without the port does not match.
  if (request.peer_address() != "127.0.0.1") return false;
  // The service is also named by its own loopback address, when configured.
  const std::string replay_host = config_text(replay.config, "replayHost", "127.0.0.1");
  return host_names_loopback(replay_host) &&
         ascii_lower(request.header("Host")) ==
             ascii_lower(replay_host) + ":" + std::to_string(request.local_port());
}

// Two ways in: the bearer token, which needs no local caller, or the cookie, which also needs an
// accepted owner and a local request. The token is tried first because owner_allowed may have to
// make an HTTP request.
bool Installation::admin(const replay::Responder& handler) const {
  const auto token = api_token(replay.config);
  if (token && constant_time_equals(handler.request.header("Authorization"), "Bearer " + *token))
    return true;
  if (!owner_allowed(handler)) return false;
  const auto cookies = http::parse_cookies(handler.request.header("Cookie"));
  // admin_cookie throws when no token is configured, so the token must be tested before the
  // comparison below.
  if (!cookies || !token || !local(handler)) return false;
  const auto presented = cookies->find("rur_install_admin");
  return presented != cookies->end() && constant_time_equals(presented->second, admin_cookie());
}

// The cookie value is the HMAC-SHA256 of the fixed label keyed with the API token, written as 64
// hexadecimal characters. Nothing is stored: the same token gives the same value after a restart,
// and a new token makes earlier cookies stop matching.
std::string Installation::admin_cookie() const {
  const auto token = api_token(replay.config);
  if (!token) throw InvalidValue("apiToken is not configured");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), token->data(), int(token->size()),
            reinterpret_cast<const unsigned char*>(kAdminCookieLabel.data()),
            kAdminCookieLabel.size(), mac, &length))
    throw std::runtime_error("HMAC-SHA256 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// An owner session is demanded in a commercial build, or once zivora_local_owner holds the row
// with id 1. Otherwise any caller passes this check. When it is demanded, the request must be
// local and the table server must confirm the session.
bool Installation::owner_allowed(const replay::Responder& handler) const {
  bool required = program::COMMERCIAL_BUILD;
  {
    // The inner block closes the connection before the HTTP request below, so none is held open
    // while waiting for the table server.
    sqlite::Connection connection = db();
    // The table is looked up first, because selecting from a missing one would fail.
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
  // The visitor's own cookies are passed on, so the table server judges the visitor's session and
  // not this service's.
  ask.headers = {{"Cookie", handler.request.header("Cookie")}};
  ask.timeout = kOwnerStatusTimeout;
  ask.max_response_bytes = kMaxBody;
  http::ClientResponse answer;
  try {
    answer = http::fetch(ask);
  } catch (const http::TransportError&) {
    // A table server that cannot be reached or does not answer in time counts as "not the owner".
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
  // Only a JSON true passes; a missing key reads as null and is refused.
  return status.value("authenticated", json::Value()) == true;
}

// Returns empty text when the header cannot be parsed or holds no rur_install cookie; handle
// passes that on to bundle, where replay.auth decides.
std::string Installation::cookie(const http::Headers& headers) {
  const auto cookies = http::parse_cookies(headers.value("Cookie"));
  if (!cookies) return {};
  const auto found = cookies->find("rur_install");
  return found == cookies->end() ? std::string() : found->second;
}

void Installation::check_post(const replay::Responder& handler) const {
  check_marked_post(handler.request, "X-Rur-Install");
}

json::Value Installation::body(replay::Responder& handler) const {
  json::Value value;
  try {
    // An empty body is refused as too short: the routes need an object.
    value = http::read_json_body(handler.request, {1, std::int64_t(kMaxBody)});
  } catch (const http::BodyRefusal& refusal) {
    // Each kind of failure keeps its own answer: 413 for a length out of range, 400 for a broken
    // body, InvalidValue for the remaining refusals. Valid JSON that is not an object gets 422
    // below.
    if (refusal.out_of_range()) throw error(413, kInvalid);
    if (refusal.broken()) throw error(400, kInvalid);
    throw InvalidValue(kInvalid);
  }
  if (!value.is_object()) throw error(422, kInvalid);
  return value;
}

std::string Installation::base() const {
  const json::Value& config = replay.config;
  std::string origin = config_text(config, "publicBaseUrl", "");
  if (origin.empty()) {
    std::string host = config_text(config, "lanHost", "");
    if (host.empty()) host = config_text(config, "host", "127.0.0.1");
    // The port here only completes the URL; scheme_and_host drops it and the return line puts
    // replayPort in its place.
    origin = "http://" + host + ":" + config_text(config, "port", "8765");
  }
  auto [scheme, host] = scheme_and_host(origin);
  // scheme_and_host took the brackets off an IPv6 host; without them the port could not be told
  // from the address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + config_text(config, "replayPort", "8766");
}

json::Value Installation::issue(const json::Value& body) const {
  const json::Value& table = replay.config.at("tableId");
  // A body that names no table means the configured one; any other table is refused.
  if (body.value("tableId", table) != table) throw error(404, "Mesa no configurada");
  const auto name = checked_name(body.value("name", json::Value(kDefaultCodeName)));
  if (!name) throw error(422, "Nombre de hasta 80 caracteres requerido");
  // The default of 24 is a number like any the caller may send; text such as "24" is refused.
  const json::Value hours = body.value("hours", json::Value(24));
  if (!hours.is_number() || hours.get<double>() < kShortestHours ||
      hours.get<double>() > kLongestHours)
    throw error(422, "Vigencia entre 1 y 720 horas");

  // The plain code exists only in this call and in its reply; the table receives the hash.
  const std::string code = random_digits(8);
  const double expires = unix_now() + kCodeLifetime;
  const std::string id = uuid4();
  sqlite::Connection connection = db();
  sqlite::Transaction transaction(connection);
  // Clearing expired codes also frees their hashes. code_hash is unique, so a new code equal to
  // one still stored cannot be inserted.
  connection.execute("DELETE FROM obs_install_codes WHERE expires<?", unix_now());
  connection.execute("INSERT INTO obs_install_codes VALUES(?,?,?,?,?,?,0)", id, sha256_hex(code),
                     table.get<std::string>(), *name, hours.get<double>(), expires);
  transaction.commit();
  return {{"id", id},         {"code", code},   {"expires", expires},
          {"tableId", table}, {"hours", hours}, {"installUrl", base() + "/instalar"}};
}

// Redeems a code for a new grant and returns the token with it. `actor` is the key under which
// attempts are counted; handle passes the caller's address.
std::pair<std::string, replay::Grant> Installation::pair(const json::Value& body,
                                                         const std::string& actor) const {
  const std::optional<std::string> code = typed_code(body);
  const auto name = checked_name(body.value("name", json::Value(kDefaultLaptopName)));
  // Checked before the transaction, so a bad name costs no attempt. A code of the wrong type does
  // cost one, since it only skips the lookup further down.
  if (!name) throw error(422, "Escribe un nombre para esta laptop");
  const std::string token = random_token();
  const std::string grant_id = uuid4();
  const double now = unix_now();

  // The write lock is taken before anything is read, so that counting,
  // redeeming and marking the code used are one step for every thread and
  // for the table server.
  sqlite::Connection connection = db();
  sqlite::Transaction transaction(connection, sqlite::Mode::Immediate);
  // Drops attempts older than 600 seconds for all actors, so the count below covers a sliding
  // window.
  connection.execute("DELETE FROM obs_install_attempts WHERE at<?", now - kAttemptWindow);
  const auto attempts =
      connection.query_one("SELECT COUNT(*) FROM obs_install_attempts WHERE actor=?", actor)
          ->get<std::int64_t>(0);
  // With ten attempts in the window the next one is refused, and it is not recorded, so asking
  // again does not lengthen the wait.
  if (attempts >= kAttemptsPerActor) {
    // Committed before the throw so that the clearing of old attempts is kept.
    transaction.commit();
    throw error(429, "Demasiados intentos. Espera diez minutos");
  }
  // Recorded before the code is looked up, so successful attempts count as well as failed ones.
  connection.execute("INSERT INTO obs_install_attempts VALUES(?,?)", actor, now);
  const auto found =
      code ? connection.query_one(
                 "SELECT id,table_id,hours FROM obs_install_codes WHERE code_hash=? AND used=0 "
                 "AND expires>?",
                 sha256_hex(*code), now)
           : std::nullopt;
  if (!found) {
    // This commit keeps the attempt just recorded. If the exception left the transaction open, the
    // row would be rolled back and wrong codes would never reach the limit.
    transaction.commit();
    throw error(401, "Código inválido, utilizado o vencido");
  }
  // The grant's life starts at redemption, not when the code was issued: 24 hours become now +
  // 86400 seconds. The token goes in as a hash, so the reply is the only place to get it.
  connection.execute(
      "INSERT INTO broadcast_grants(id,name,table_id,token_hash,created,expires,revoked) "
      "VALUES(?,?,?,?,?,?,0)",
      grant_id, *name, found->get<std::string>("table_id"), sha256_hex(token), now,
      now + found->get<double>("hours") * 3600);
  // Marked in the same transaction as the new grant. Either both are stored or neither is, and a
  // code cannot yield two grants.
  connection.execute("UPDATE obs_install_codes SET used=1 WHERE id=?",
                     found->get<std::string>("id"));
  transaction.commit();
  // Runs after the commit, so the new grant is visible to auth whichever connection it reads
  // through.
  return {token, replay.auth(token)};
}

// Authenticates the token on each call, so the answer reflects the grant as it stands now. In both
// links the token follows the #; browsers do not send that part of a URL to the server.
json::Value Installation::bundle(const std::string& token) const {
  const replay::Grant grant = replay.auth(token);
  const std::string address = base();
  return {{"id", grant.id},
          {"name", grant.name},
          {"tableId", grant.table_id},
          {"expires", grant.expires},
          {"controlUrl", address + "/#" + token},
          {"outputUrl", address + "/salida#" + token}};
}

std::string Installation::instructions(const std::string& token) const {
  const json::Value laptop = bundle(token);
  // Suits only the text fields of the bundle; get<std::string> would throw on "expires", which is
  // a number.
  const auto text = [&](const char* key) { return laptop.at(key).get<std::string>(); };
  const std::string lines[] = {
      "KORVANE ZIVORA Z9Q · INSTALACIÓN OBS",
      "Laptop: " + text("name") + " · Mesa autorizada: " + text("tableId"),
      "",
      "1. Conecta la laptop a la misma red que el servidor Korvane Zivora Z9Q.",
      std::string("2. Si falta OBS, descárgalo de ") + kObsDownload + " e instálalo.",
      "3. Descarga Korvane-Zivora-Z9Q-OBS.json desde la página de vinculación de esta laptop.",
      "4. En OBS: Colección de escenas > Importar > Agregar. Selecciona ese archivo, importa y "
      "elige Korvane Zivora Z9Q en el menú Colección de escenas.",
      "5. En OBS: Paneles > Paneles de navegador personalizados. Nombre: Control Korvane Zivora "
      "Z9Q. URL:",
      text("controlUrl"),
      "6. Aplica y acomoda el panel. Usa Repetir últimos 15 segundos; regresa al vivo "
      "automáticamente. Seguir en vivo permite regresar antes.",
      "",
      "La colección ya contiene una sola fuente de navegador con este enlace:",
      text("outputUrl"),
      "No conectes directamente la cámara USB a OBS. La grabación del Korvane Zivora Z9Q es "
      "independiente.",
      "",
      "Prueba: confirma imagen en vivo, pulsa Repetir y verifica regreso al vivo. Si OBS conserva "
      "una versión anterior, usa Actualizar caché de la página actual en Propiedades de la "
      "fuente.",
      "",
      "Este archivo y la colección contienen enlaces privados de acceso. No los publiques ni los "
      "reutilices para vincular otra laptop. Cada laptop debe utilizar un código propio. La "
      "vinculación es por credencial, no por huella física del equipo.",
      "El acceso vence en la fecha indicada en la página y puede revocarse desde Administración. "
      "La página recuerda la vinculación en este navegador; no borres sus cookies si quieres "
      "conservarla. Si cambia la IP del servidor, los enlaces necesitan actualizarse.",
      "La instalación inicial de OBS requiere internet; la operación del Korvane Zivora Z9Q y la "
      "página local no.",
  };
  std::string joined;
  // Each line gets its line break, the last one included, and the empty entries become blank
  // lines.
  for (const std::string& line : lines) joined += line + "\n";
  return joined;
}

// Routes are tried from the most specific to the most general: connect, then the other
// administrator paths, then pairing, then the laptop's own pages. Each refusal throws before
// anything is sent.
void Installation::handle(replay::Responder& handler, const std::string& method,
                          const std::string& path) const {
  // Must stand before the prefix test below: this route hands out the administrator cookie, so a
  // browser without one would be turned away by admin there.
  if (method == "POST" && path == "/api/install-admin/connect") {
    check_post(handler);
    if (!local(handler))
      throw error(403, "La conexión automática requiere la computadora del servidor");
    if (!owner_allowed(handler))
      throw error(401, "Entra como ADM desde la configuración de la mesa.");
    // The cookie lasts 28800 seconds, which is eight hours.
    handler.send(200, json::Value{{"connected", true}},
                 {{"Set-Cookie", "rur_install_admin=" + admin_cookie() +
                                     "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800"}});
    return;
  }
  if (path.starts_with("/api/install-admin/")) {
    // Covers the whole prefix, so an unknown administrator path answers 401 to a stranger and 404
    // only to an administrator.
    if (!admin(handler)) throw error(401, "Acceso administrativo requerido");
    if (method == "POST") check_post(handler);
    if (method == "POST" && path == "/api/install-admin/codes") {
      handler.send(200, issue(body(handler)));
      return;
    }
    if (method == "GET" && path == "/api/install-admin/grants") {
      handler.send(200, json::Value(replay.query("SELECT id,name,table_id,created,expires,revoked "
                                                 "FROM broadcast_grants ORDER BY created DESC")));
      return;
    }
    const std::vector<std::string> parts = path_segments(path);
    // "/api/install-admin/grants/abc/revoke" splits into five segments, and the fourth, "abc", is
    // the grant id sent on.
    if (method == "POST" && parts.size() == 5 && parts[0] == "api" && parts[1] == "install-admin" &&
        parts[2] == "grants" && parts[4] == "revoke") {
      // The table server owns revocation; it refuses an unknown id.
      replay.quick->request("/api/v1/broadcast-grants/" + parts[3] + "/revoke",
                            json::Value::object());
      // Sent only if the request above returned; an exception from it reaches the caller of handle
      // instead.
      handler.send(200, json::Value{{"revoked", true}});
      return;
    }
    throw error(404, "Acción no disponible");
  }
  if (method == "POST" && path == "/api/install/pair") {
    check_post(handler);
    const json::Value request = body(handler);
    // The peer address serves as the actor, so laptops that reach the service through one shared
    // address also share its ten attempts.
    const auto [token, grant] = pair(request, handler.request.peer_address());
    // The cookie carries the token and lives as long as the grant has left.
    handler.send(
        200, bundle(token),
        {{"Set-Cookie", "rur_install=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                            std::to_string(seconds_left(grant.expires))}});
    return;
  }
  const std::string token = cookie(handler.request.headers());
  if (method != "GET") throw error(403, "Acción no permitida");
  // Runs before the path is looked at, so replay.auth judges the token first, even for an unknown
  // path.
  const json::Value laptop = bundle(token);
  if (path == "/api/install/me") {
    handler.send(200, laptop);
  } else if (path == "/instalar/coleccion.json") {
    // The collection embeds the output link and with it the token, so each laptop's file is its
    // own.
    handler.send(200, collection_text(collection(laptop.at("outputUrl").get<std::string>())),
                 "application/json; charset=utf-8",
                 {{"Content-Disposition", attachment(kCollectionFile)}});
  } else if (path == "/instalar/instrucciones.txt") {
    handler.send(200, instructions(token), "text/plain; charset=utf-8",
                 {{"Content-Disposition", attachment(kInstructionsFile)}});
  } else {
    throw error(404, "Archivo no disponible");
  }
}

// Refuses a POST unless the marker header reads exactly "1", and any Origin sent must name the
// same host as the Host header. An ordinary HTML form on another site cannot add such a header.
void check_marked_post(const http::Request& request, std::string_view marker) {
  if (request.header(marker) != "1") throw replay::ReplayError(403, kForeignOrigin);
  const std::string origin = request.header("Origin");
  // Clients other than browsers often send no Origin; for them the marker alone decides.
  if (origin.empty()) return;
  const auto host = request.headers().get("Host");
  // A request with an Origin but no Host header is refused, as there is nothing to compare.
  if (!host || !origin_names_host(origin, *host)) throw replay::ReplayError(403, kForeignOrigin);
}

}  // namespace zivora::obs
