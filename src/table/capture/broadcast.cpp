/*
 * Issues, lists, revokes and checks the time-limited grants that let a program receive the table's
 * broadcast. issue returns the token once and stores only its SHA-256, so authenticate hashes what
 * it is given and looks for that digest among the grants neither revoked nor expired. The grants
 * live in the database, so they outlast the object.
 */
#include "table/capture/broadcast.h"

#include <optional>

#include "base/venue_network/public_base.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/http_cookies.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "table/store/store_core.h"

namespace zivora::capture {
namespace {

constexpr double kDefaultHours = 24;
constexpr double kShortestHours = 1;
constexpr double kLongestHours = 720;
constexpr std::size_t kLongestName = 80;
// authenticate applies these two bounds before it hashes anything; a token from random_token must
// fall within them or its own grant would be refused.
constexpr std::size_t kShortestToken = 20;
constexpr std::size_t kLongestToken = 100;

// The name without surrounding Unicode white space, or nothing when it is
// not a text of 1 to 80 characters after trimming.
std::optional<std::string> grant_name(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto points = code_points(value.get_ref<const std::string&>());
  if (!points) return std::nullopt;
  // Trimmed before it is measured, and measured in code points: 80 letters "ñ" fit although they
  // take 160 bytes.
  const std::u32string name = trim_unicode_space(*points);
  if (name.empty() || name.size() > kLongestName) return std::nullopt;
  return to_utf8(name);
}

}  // namespace

Broadcast::Broadcast(store::StoreCore& store, venue::LanAddress lan_address)
    : store(store), lan_address_(std::move(lan_address)) {
  // Grants from earlier runs are kept. UNIQUE on token_hash means a digest finds at most one row.
  store.db([](sqlite::Connection& db) {
    db.execute(
        "CREATE TABLE IF NOT EXISTS broadcast_grants ("
        "id TEXT PRIMARY KEY, name TEXT NOT NULL, table_id TEXT NOT NULL, "
        "token_hash TEXT UNIQUE NOT NULL, created REAL NOT NULL, expires REAL NOT NULL, "
        "revoked INTEGER NOT NULL DEFAULT 0)");
  });
}

// Every check, and the address lookup, comes before the insert, so a refused request leaves no row
// behind.
json::Value Broadcast::issue(const json::Value& body) const {
  const json::Value configured = store.config()->at("tableId");
  const auto table_given = body.find("tableId");
  const json::Value table = table_given != body.end() ? *table_given : configured;
  if (table != configured) throw ApiError(404, "Mesa no configurada");

  const auto name_given = body.find("name");
  // Only an absent name gets the default; a null or blank one is refused.
  const auto name =
      name_given != body.end() ? grant_name(*name_given) : std::optional<std::string>("Laptop OBS");
  if (!name) throw ApiError(422, "Nombre de hasta 80 caracteres requerido");

  const auto hours_given = body.find("hours");
  double hours = kDefaultHours;
  if (hours_given != body.end()) {
    if (!hours_given->is_number()) throw ApiError(422, "Vigencia entre 1 y 720 horas");
    hours = hours_given->get<double>();
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(hours >= kShortestHours && hours <= kLongestHours)) {
    throw ApiError(422, "Vigencia entre 1 y 720 horas");
  }

  // A grant for a program on this computer is never given out, so it needs
  // no address on the LAN: the table's own monitor plays with the network
  // down. Any other grant whose address cannot be given out would be stored
  // unusable.
  const bool local = body.value("local", json::Value()) == true;
  const std::optional<std::string> origin = local ? std::nullopt : std::optional(base());

  const std::string token = random_token();
  const std::string id = uuid4();
  const double created = unix_now();
  // In Unix seconds, as authenticate compares it: the default 24 hours add 86400.
  const double expires = created + hours * 3600;
  // The column is text, so a numeric id 7 is stored as "7", while the answer below keeps the
  // configured type.
  const std::string table_text = table.is_string() ? table.get<std::string>() : table.dump();
  store.db([&](sqlite::Connection& db) {
    // Values go by position and must follow the column order of the CREATE TABLE; the final 0 is
    // `revoked`.
    db.execute("INSERT INTO broadcast_grants VALUES (?, ?, ?, ?, ?, ?, 0)", id, *name, table_text,
               sha256_hex(token), created, expires);
  });
  json::Value grant = json::Value::object();
  grant["id"] = id;
  grant["name"] = *name;
  grant["tableId"] = table;
  grant["created"] = created;
  grant["expires"] = expires;
  grant["token"] = token;
  // The token follows '#', a part browsers do not send to the server when they open the page. A
  // local grant has a null url.
  grant["url"] = origin ? json::Value(*origin + "/transmision#" + token) : json::Value();
  return grant;
}

std::string Broadcast::base() const { return venue::public_base(*store.config(), lan_address_); }

json::Value Broadcast::list() const {
  return store.db([](sqlite::Connection& db) {
    json::Value grants = json::Value::array();
    // Names its columns to leave token_hash out. Expired and revoked grants are listed too.
    for (const sqlite::Row& row :
         db.query("SELECT id, name, table_id, created, expires, revoked FROM broadcast_grants "
                  "ORDER BY created DESC")) {
      grants.push_back(row.to_json());
    }
    return grants;
  });
}

json::Value Broadcast::revoke(const std::string& gid) const {
  const auto changed = store.db([&](sqlite::Connection& db) {
    // The row stays and is only marked, so revoking twice succeeds and 404 means an unknown id.
    return db.execute("UPDATE broadcast_grants SET revoked = 1 WHERE id = ?", gid);
  });
  if (changed == 0) throw ApiError(404, "Acceso no encontrado");
  return {{"revoked", true}};
}

// Returns the whole row, token_hash included, unlike list. A grant is already refused at the exact
// moment it expires.
json::Value Broadcast::authenticate(const json::Value& token) const {
  if (!token.is_string()) throw ApiError(401, "Acceso de transmisión requerido");
  const std::string& text = token.get_ref<const std::string&>();
  const std::size_t length = character_count(text);
  if (length < kShortestToken || length > kLongestToken) {
    throw ApiError(401, "Acceso de transmisión requerido");
  }
  auto row = store.db([&](sqlite::Connection& db) {
    return db.query_one(
        "SELECT * FROM broadcast_grants WHERE token_hash = ? AND revoked = 0 AND expires > ?",
        sha256_hex(text), unix_now());
  });
  if (!row) throw ApiError(401, "Acceso vencido o revocado");
  return row->to_json();
}

// Only refusals become false; a database error of another type still reaches the caller.
bool Broadcast::valid(const json::Value& token) const {
  try {
    authenticate(token);
    return true;
  } catch (const ApiError&) {
    return false;
  }
}

// Yields an empty text when there is no such cookie, which authenticate refuses as too short.
std::string Broadcast::cookie_token(const http::Headers& headers) {
  const auto cookies = http::parse_cookies(headers.value("Cookie"));
  if (!cookies) return {};
  const auto found = cookies->find("rur_broadcast");
  return found != cookies->end() ? found->second : std::string();
}

}  // namespace zivora::capture
