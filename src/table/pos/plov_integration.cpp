/*
 * Links one terminal at a time to this table server and serves its requests. A code from issue()
 * is redeemed in pair() for a token, of which the database keeps the SHA-256; authenticate() later
 * turns a presented token into a link record, and event(), sessions() and require_session() use
 * that record to decide which recordings the terminal may touch. handle() is the entry point for
 * requests and answers the info, pair and verify routes before it asks for a token. Codes,
 * attempts and links live in SQLite, and pairing and revoking each run as one immediate
 * transaction inside the Store's serialized section.
 */
#include "table/pos/plov_integration.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <optional>

#include "base/program/build_constants.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/origin_check.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "table/discovery/devices.h"
#include "table/pos/json_member.h"
#include "table/store/store_core.h"

namespace zivora::pos {
namespace {

constexpr std::uint16_t kDefaultPort = 8765;
// In seconds, like the attempt window below, because both are added to or taken from unix_now().
constexpr double kCodeLifetime = 300;
constexpr double kAttemptWindow = 600;
constexpr std::int64_t kAttemptsPerActor = 10;
// Counts the attempts of all addresses together: five addresses with ten attempts each use it up,
// and a sixth is then refused as well.
constexpr std::int64_t kAttemptsInAll = 50;
constexpr std::size_t kFieldLimit = 80;
constexpr std::size_t kNonceLength = 64;
// Also bounds the search by occupancy in handle(), which goes through sessions().
constexpr int kListedSessions = 100;

constexpr std::string_view kOccupancyPrefix = "/api/v1/plov/occupancies/";
// Shared by malformed, unknown, used and expired codes, so the answer does not tell them apart.
constexpr const char* kWrongCode = "Código incorrecto, utilizado o vencido";
constexpr const char* kLinkRefused = "Vinculación Plov no válida o revocada";
constexpr const char* kForeignEvent = "El aviso no corresponde a la mesa y sucursal vinculadas";

// Written once: a later start finds the row and keeps its identifier.
std::string stored_server_id(store::StoreCore& store) {
  return store.db(
      [](sqlite::Connection& db) {
        db.exec(
            "CREATE TABLE IF NOT EXISTS plov_pairings(code_hash TEXT PRIMARY KEY,expires REAL NOT "
            "NULL);"
            "CREATE TABLE IF NOT EXISTS plov_attempts(actor TEXT,at REAL);"
            "CREATE TABLE IF NOT EXISTS plov_links(id TEXT PRIMARY KEY,name TEXT NOT "
            "NULL,branch_id "
            "TEXT NOT NULL,point_id TEXT NOT NULL,token_hash TEXT UNIQUE NOT NULL,created REAL NOT "
            "NULL,revoked INTEGER NOT NULL DEFAULT 0);");
        // A fresh identifier is made at each start, but OR IGNORE drops it when the key is taken,
        // and the SELECT then reads back the first one. This rests on the key column of
        // rur_settings being unique.
        db.execute("INSERT OR IGNORE INTO rur_settings VALUES(?,?)", "plovServerId", uuid4());
        return db.query_one("SELECT value FROM rur_settings WHERE key='plovServerId'")
            ->get<std::string>(0);
      },
      sqlite::Mode::Immediate);
}

// A terminal's field: text of 1 to 80 characters once trimmed, without any
// control character as received. The trimmed text, or nothing.
std::optional<std::string> field_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::optional<std::u32string> characters = code_points(value.get_ref<const std::string&>());
  if (!characters) return std::nullopt;
  // Looks at the text before trimming, so a trailing line break refuses the field instead of being
  // cut off.
  for (char32_t c : *characters) {
    if (c < 0x20) return std::nullopt;
  }
  const std::u32string trimmed = trim_unicode_space(*characters);
  // The size is in code points, not bytes: 80 letters "ñ" fit although they take 160 bytes in
  // UTF-8.
  if (trimmed.empty() || trimmed.size() > kFieldLimit) return std::nullopt;
  return to_utf8(trimmed);
}

// The code as typed: spaces and hyphens dropped, nothing else changed.
std::string code_text(const json::Value& code) {
  // A code sent as a JSON number is written out first, so 12345678 works like "1234-5678". A code
  // that starts with 0 has to be sent as text, since JSON numbers cannot have leading zeros.
  std::string text = code.is_string() ? code.get<std::string>() : json::write(code, json::kAnswer);
  std::erase_if(text, [](char c) { return c == ' ' || c == '-'; });
  return text;
}

bool eight_digits(const std::string& text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The key is taken as raw bytes, so a stored hexadecimal hash has to go through hex_bytes() first.
// The result is 64 lowercase or uppercase digits as hex() writes them, for the 32 bytes of the
// digest.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length)) {
    throw OsError("HMAC-SHA256 no disponible");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(out), length));
}

// Turns each pair of digits into one byte: "a3" gives 10 * 16 + 3 = 163. Empty text gives no
// bytes; an odd length or any other character throws.
std::string hex_bytes(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw InvalidValue("token_hash no es hexadecimal");
  };
  if (text.size() % 2 != 0) throw InvalidValue("token_hash no es hexadecimal");
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    bytes += static_cast<char>(nibble(text[at]) * 16 + nibble(text[at + 1]));
  }
  return bytes;
}

// Uppercase digits are refused. The nonce enters the proof as text, not as decoded bytes, so a
// change of case would change the result.
bool valid_nonce(const json::Value& nonce) {
  if (!nonce.is_string()) return false;
  const std::string& text = nonce.get_ref<const std::string&>();
  if (text.size() != kNonceLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A body value bound as a query parameter: text as itself, anything else as
// NULL, which matches no row.
std::optional<std::string> text_or_null(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

// Reads or creates the identifier in the database, so construction can throw.
PlovIntegration::PlovIntegration(store::StoreCore& store, discovery::Devices& devices)
    : store(store), devices(devices), server_id(stored_server_id(store)) {}

json::Value PlovIntegration::info(std::uint16_t port) const {
  const auto config = store.config();
  const json::Value table_id = config->at("tableId");
  // Copied as the JSON value it is, so a port configured as text stays text in the record.
  json::Value configured_port = kDefaultPort;
  if (const auto found = config->find("port"); found != config->end()) configured_port = *found;
  json::Value record = json::Value::object();
  record["product"] = program::PRODUCT;
  record["protocolVersion"] = 1;
  record["serverId"] = server_id;
  record["tableId"] = table_id;
  record["version"] = program::VERSION;
  record["port"] = port != 0 ? json::Value(port) : configured_port;
  return record;
}

// Deleting and inserting in one database call leaves a single valid code. The plain digits appear
// in this answer and are not stored. A code issued at second 1000 expires at 1300.
json::Value PlovIntegration::issue() {
  const std::string code = random_digits(8);
  const double expires = unix_now() + kCodeLifetime;
  store.db([&](sqlite::Connection& db) {
    db.execute("DELETE FROM plov_pairings");
    db.execute("INSERT INTO plov_pairings VALUES(?,?)", sha256_hex(code), expires);
  });
  json::Value answer = json::Value::object();
  answer["code"] = code;
  answer["expires"] = expires;
  answer["serverId"] = server_id;
  answer["tableId"] = store.config()->at("tableId");
  return answer;
}

json::Value PlovIntegration::pair(const json::Value& body, const std::string& actor) {
  // Each field is read only if the one before it was accepted, so the single test of `point` below
  // covers all three.
  const std::optional<std::string> name = field_text(member_or_null(body, "name"));
  const std::optional<std::string> branch =
      name ? field_text(member_or_null(body, "branchId")) : std::nullopt;
  const std::optional<std::string> point =
      branch ? field_text(member_or_null(body, "pointId")) : std::nullopt;
  if (!point) throw ApiError(422, "Escribe el nombre de caja, sucursal y mesa de Plov");
  // Comes before the code is looked at, so a terminal that addresses another server uses up
  // neither an attempt nor the code.
  if (member_or_null(body, "serverId") != server_id) {
    throw ApiError(409, "El equipo cambió; vuelve a buscarlo");
  }
  const json::Value& given = member_or_null(body, "code");
  const bool absent = !body.is_object() || !body.contains("code");
  const std::string code = absent ? std::string() : code_text(given);
  // Text that cannot be a code is refused here, before the transaction, and is not recorded as an
  // attempt.
  if (!eight_digits(code)) throw ApiError(403, kWrongCode);

  const std::string token = random_token();
  const std::string link_id = uuid4();
  // One instant serves the attempt window, the expiry test and the creation time of the link, so
  // they cannot disagree within a request.
  const double now = unix_now();
  bool refused = false;
  // The counts, the code and the new link are handled in one immediate transaction. SQLite takes
  // the write lock at its start, so two requests cannot both redeem the same code or both find
  // that no link is live.
  store.serialized([&] {
    store.db(
        [&](sqlite::Connection& db) {
          // With a window of 600 seconds, an attempt made at 1000 still counts at 1600 and is gone
          // at 1601.
          db.execute("DELETE FROM plov_attempts WHERE at<?", now - kAttemptWindow);
          const auto count = [&](std::string_view sql, auto... args) {
            return db.query_one(sql, args...)->template get<std::int64_t>(0);
          };
          // The tenth attempt of an address finds nine rows and goes on; the eleventh finds ten
          // and is refused without adding a row, so refusals do not extend the wait.
          if (count("SELECT COUNT(*) FROM plov_attempts WHERE actor=?", actor) >=
                  kAttemptsPerActor ||
              count("SELECT COUNT(*) FROM plov_attempts") >= kAttemptsInAll) {
            throw ApiError(429, "Demasiados intentos; espera diez minutos");
          }
          db.execute("INSERT INTO plov_attempts VALUES(?,?)", actor, now);
          // The comparison is strict: a code that expires at 1300 no longer works at 1300.
          const auto found =
              db.query_one("SELECT code_hash FROM plov_pairings WHERE code_hash=? AND expires>?",
                           sha256_hex(code), now);
          if (!found) {
            // Raised once the attempt is committed, so that it counts.
            refused = true;
            return;
          }
          // Tested after the code, so that only a caller with a valid code learns of the existing
          // link, and before the code is deleted, so that it can still be used until it expires
          // once the old link is revoked.
          if (db.query_one("SELECT 1 FROM plov_links WHERE revoked=0")) {
            throw ApiError(
                409, "Ya hay una caja vinculada. Desvincúlala desde el monitor antes de cambiarla");
          }
          // Makes the code work once. Sharing a transaction with the insert below means that a
          // failed insert does not use up the code.
          db.execute("DELETE FROM plov_pairings WHERE code_hash=?", found->get<std::string>(0));
          db.execute("INSERT INTO plov_links VALUES(?,?,?,?,?,?,0)", link_id, *name, *branch,
                     *point, sha256_hex(token), now);
        },
        sqlite::Mode::Immediate);
  });
  if (refused) throw ApiError(403, kWrongCode);
  json::Value answer = json::Value::object();
  answer["id"] = link_id;
  // The one place that hands out the token. Since the table stores its hash, a lost token cannot
  // be recovered and the terminal has to pair again.
  answer["token"] = token;
  answer["serverId"] = server_id;
  answer["tableId"] = store.config()->at("tableId");
  answer["branchId"] = *branch;
  answer["pointId"] = *point;
  return answer;
}

json::Value PlovIntegration::authenticate(const http::Headers& headers) {
  std::string presented = headers.value("Authorization");
  // A header without this prefix is hashed as it stands.
  if (presented.starts_with("Bearer ")) presented.erase(0, 7);
  const auto row = store.db([&](sqlite::Connection& db) {
    return db.query_one(
        "SELECT id,name,branch_id,point_id FROM plov_links WHERE token_hash=? AND revoked=0",
        sha256_hex(presented));
  });
  // An unknown token and the token of a revoked link get the same answer.
  if (!row) throw ApiError(401, kLinkRefused);
  return row->to_json();
}

json::Value PlovIntegration::links() {
  return store.db([](sqlite::Connection& db) {
    json::Value list = json::Value::array();
    // Leaves out token_hash, which is the key that proof() signs with.
    for (const sqlite::Row& row :
         db.query("SELECT id,name,branch_id,point_id,created,revoked FROM plov_links ORDER BY "
                  "created DESC")) {
      list.push_back(row.to_json());
    }
    return list;
  });
}

json::Value PlovIntegration::revoke(const json::Value& link_id) {
  return store.serialized([&]() -> json::Value {
    store.db(
        [&](sqlite::Connection& db) {
          // The "interrupted" status counts as unfinished too, so such a session also holds back
          // the revocation.
          if (db.query_one("SELECT 1 FROM sessions WHERE status IN "
                           "('starting','recording','closing','interrupted')")) {
            throw ApiError(409, "Finaliza la grabación antes de desvincular la caja");
          }
          // Rows already revoked match as well, so repeating the call succeeds; 404 means that no
          // row has this id. An id that is not text is bound as NULL and ends in the same 404.
          if (db.execute("UPDATE plov_links SET revoked=1 WHERE id=?", text_or_null(link_id)) ==
              0) {
            throw ApiError(404, "Vinculación no encontrada");
          }
          // Shares the transaction with the update above, so the mode cannot stay "korvane" after
          // its link was revoked here.
          db.execute("UPDATE rur_settings SET value='standalone' WHERE key='controlMode'");
        },
        sqlite::Mode::Immediate);
    return {{"revoked", true}};
  });
}

// Takes the record from authenticate() as `link`. An opening event has to name this table and
// carry the link's own id, branch and point; a closing event has to name a session that belongs to
// the link.
json::Value PlovIntegration::event(const json::Value& link, const json::Value& body) {
  const std::string& link_id = link.at("id").get_ref<const std::string&>();
  // Checked first, and again in the intake's own step under the Store's
  // lock, so that neither the link nor the mode changes before the event
  // takes effect.
  const auto linked = [&] {
    const bool live = store.db([&](sqlite::Connection& db) {
      return db.query_one("SELECT 1 FROM plov_links WHERE id=? AND revoked=0", link_id).has_value();
    });
    if (!live) throw ApiError(401, "Vinculación revocada");
    if (devices.control_mode() != "korvane") {
      throw ApiError(409, "Activa Control desde Plov en el monitor de la mesa");
    }
  };
  linked();
  const json::Value& type = member_or_null(body, "type");
  if (type == "occupancy.opened") {
    // A missing session becomes an empty object, so it fails the comparison below with 403 rather
    // than with an error for a missing member.
    const json::Value metadata =
        body.contains("session") ? body.at("session") : json::Value::object();
    // The comparisons are between JSON values, so a branch sent as the number 12 does not match a
    // link stored with "12".
    const bool fits = metadata.is_object() && body.contains("tableId") &&
                      body.at("tableId") == store.config()->at("tableId") &&
                      member_or_null(metadata, "externalInstallationId") == link.at("id") &&
                      member_or_null(metadata, "branchId") == link.at("branch_id") &&
                      member_or_null(metadata, "pointId") == link.at("point_id");
    if (!fits) throw ApiError(403, kForeignEvent);
  } else if (type == "occupancy.closed") {
    // Called for its refusals; the returned view is not needed.
    require_session(link, member_or_null(body, "sessionId"));
  } else {
    throw ApiError(422, "Evento no soportado");
  }
  return store.incoming(body, linked);
}

json::Value PlovIntegration::require_session(const json::Value& link,
                                             const json::Value& session_id) {
  if (!session_id.is_string()) throw ApiError(404, "Sesión no encontrada");
  json::Value view = store.session(session_id.get_ref<const std::string&>());
  // A session without an installation id, such as one opened by other means, compares as null and
  // is refused too.
  if (member_or_null(view.at("metadata"), "externalInstallationId") != link.at("id")) {
    throw ApiError(403, "Esta grabación no pertenece a la caja vinculada");
  }
  return view;
}

json::Value PlovIntegration::sessions(const json::Value& link) {
  // The database call gathers the ids, and the views are built after it has returned, in the same
  // newest-first order.
  const auto ids = store.db([&](sqlite::Connection& db) {
    std::vector<std::string> found;
    for (const sqlite::Row& row : db.query(
             "SELECT id FROM sessions WHERE json_extract(metadata,'$.externalInstallationId')=? "
             "ORDER BY created DESC LIMIT ?",
             link.at("id").get<std::string>(), kListedSessions)) {
      found.push_back(row.get<std::string>(0));
    }
    return found;
  });
  json::Value views = json::Value::array();
  for (const std::string& sid : ids) views.push_back(store.session(sid));
  return views;
}

// Shows that the table knows the link without the token being sent: the terminal can hash its own
// token with SHA-256, compute the same HMAC over its nonce and compare.
json::Value PlovIntegration::proof(PlovRequest& h) {
  const json::Value body = h.body_json();
  if (!valid_nonce(member_or_null(body, "nonce"))) throw ApiError(422, "Verificación inválida");
  const auto row = store.db([&](sqlite::Connection& db) {
    return db.query_one("SELECT token_hash FROM plov_links WHERE id=? AND revoked=0",
                        text_or_null(member_or_null(body, "id")));
  });
  if (!row) throw ApiError(401, "Vinculación no válida");
  // The 64 stored digits become the 32 bytes of the token's hash, and these bytes are the key, not
  // the digits.
  const std::string key = hex_bytes(row->get<std::string>(0));
  json::Value answer = json::Value::object();
  answer["serverId"] = server_id;
  // The signed text is the server identifier, a colon and the nonce, so a proof holds for this
  // server and this nonce. at() finds text here because valid_nonce() has checked it.
  answer["proof"] = hmac_sha256_hex(key, server_id + ":" + body.at("nonce").get<std::string>());
  return answer;
}

void PlovIntegration::handle(PlovRequest& h, std::string_view method, std::string_view path) {
  if (path == "/api/v1/plov/info" && method == "GET") return h.json(200, info(h.server_port()));
  if (method == "POST") {
    const http::Headers& headers = h.headers();
    // Applies to each POST, pairing and verification included. Both conditions must hold: the
    // header with the value 1 and an origin that page_origin_or_none() accepts.
    if (headers.get("X-Zivora-Plov") != "1" || !page_origin_or_none(headers, "http")) {
      throw ApiError(403, "Origen no permitido");
    }
  }
  // This route and the next come before authenticate(): a terminal that is pairing has no token
  // yet, and one that is verifying names its link by id.
  if (path == "/api/v1/plov/pair" && method == "POST") {
    const json::Value body = h.body_json();
    return h.json(200, pair(body, h.client_address()));
  }
  if (path == "/api/v1/plov/verify" && method == "POST") return h.json(200, proof(h));

  // From here on a valid token is required, so an unknown path without one is answered with 401
  // and not 404.
  const json::Value link = authenticate(h.headers());
  if (path == "/api/v1/plov/status" && method == "GET") {
    json::Value status = info(h.server_port());
    status["controlMode"] = devices.control_mode();
    status["linkId"] = link.at("id");
    return h.json(200, status);
  }
  if (path == "/api/v1/plov/sessions" && method == "GET") return h.json(200, sessions(link));
  if (path == "/api/v1/plov/events" && method == "POST") {
    const json::Value body = h.body_json();
    return h.json(200, event(link, body));
  }
  if (path.starts_with(kOccupancyPrefix) && method == "GET") {
    const std::string_view occupancy = path.substr(kOccupancyPrefix.size());
    // Walks the link's sessions from the newest, so the latest one wins when an occupancy has
    // several. One that lies beyond the listed hundred is reported as not found.
    for (const json::Value& view : sessions(link)) {
      if (member_or_null(view.at("metadata"), "occupancyId") == std::string(occupancy)) {
        return h.json(200, view);
      }
    }
    throw ApiError(404, "Ocupación no encontrada");
  }
  throw ApiError(404, "Ruta de Plov no disponible");
}

}  // namespace zivora::pos
