/*
 * Turns a short-lived numeric code into a lasting screen credential, and decides from that
 * credential what the screen may see. A code goes out through issue and comes back through pair,
 * which stores the screen and hands over its credential; on later requests authenticate maps the
 * cookie to a display record, and that record is what latest and require_session work from. Codes
 * and credentials reach the database only as digests, so both sides must hash the same text. The
 * control mode is a separate row, seeded at construction and changed under the Store's lock.
 */
#include "table/discovery/devices.h"

#include <algorithm>
#include <mutex>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/http_cookies.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "platform/mutex.h"
#include "table/store/store_core.h"

namespace zivora::discovery {
namespace {

// Inserts give every column by position, so the column order is part of
// the format that the replay service and older databases share.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS displays(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  table_id TEXT NOT NULL,
  token_hash TEXT UNIQUE NOT NULL,
  created REAL NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS display_pairings(
  code_hash TEXT PRIMARY KEY,
  table_id TEXT NOT NULL,
  expires REAL NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS pairing_attempts(
  actor TEXT NOT NULL,
  at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS rur_settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
)sql";

constexpr double kCodeLife = 300;
// Seconds. The limit applies to the attempts still inside this window, and the 429 text in pair
// spells the same span out as ten minutes, so the two must change together.
constexpr double kAttemptWindow = 600;
constexpr std::int64_t kAttemptLimit = 10;
// Counted in code points after trimming, not in bytes. The refusal text in display_name repeats
// the number.
constexpr std::size_t kNameLimit = 80;
constexpr const char* kDefaultName = "Pantalla de mesa";

constexpr const char* kUnpaired = "Vincula esta pantalla para continuar";
// Also the answer for a credential that matches no display at all, since authenticate asks for
// hash and live state in one query.
constexpr const char* kRevoked = "La vinculación fue revocada; solicita un código nuevo";
constexpr const char* kOtherSession =
    "Esta pantalla solo tiene acceso a la partida actual o a la última finalizada de su mesa";

// The code as typed, without the spaces and hyphens people put between
// digits; anything else stays and simply fails to match.
std::string normalised_code(const json::Value& body) {
  // A missing code becomes empty text and goes on as an ordinary attempt, which pair counts. A
  // value that is not a string is compared by its JSON text. Typed as "1234-56 78", the code
  // becomes "12345678".
  const auto given = body.find("code");
  std::string code;
  if (given != body.end()) {
    code = given->is_string() ? given->get<std::string>() : json::write(*given, json::kAnswer);
  }
  std::erase_if(code, [](char c) { return c == ' ' || c == '-'; });
  return code;
}

// Only an absent name gets the default. A name that is present but null, not a string, blank or
// too long is refused with 422. The trimmed text is what gets stored, so 80 letters with spaces
// around them still pass.
std::string display_name(const json::Value& body) {
  const auto given = body.find("name");
  if (given == body.end()) return kDefaultName;
  if (given->is_string()) {
    const auto points = code_points(given->get_ref<const std::string&>());
    if (points) {
      const std::u32string trimmed = trim_unicode_space(*points);
      if (!trimmed.empty() && trimmed.size() <= kNameLimit) return to_utf8(trimmed);
    }
  }
  throw ApiError(422, "Escribe un nombre de pantalla de hasta 80 caracteres");
}

// Renames table_id to tableId, the key that latest reads from a display record.
json::Value display_record(const sqlite::Row& row) {
  return {{"id", row.get<std::string>("id")},
          {"name", row.get<std::string>("name")},
          {"tableId", row.get<std::string>("table_id")}};
}

// The mode a fresh database starts in: the configuration's own (a null
// counting as none), else "korvane" when a point-of-sale connector is set.
std::string seeded_mode(const json::Value& config) {
  if (const auto given = config.find("controlMode"); given != config.end() && !given->is_null()) {
    return given->is_string() ? given->get<std::string>() : json::write(*given, json::kAnswer);
  }
  const auto bridge = config.find("bridgeConfig");
  return bridge != config.end() && json::truthy(*bridge) ? "korvane" : "standalone";
}

}  // namespace

std::string digest(std::string_view value) { return sha256_hex(value); }

Devices::Devices(store::StoreCore& store) : store(store) {
  const std::string mode = seeded_mode(*store.config());
  store.db([&](sqlite::Connection& db) {
    db.exec(kSchema);
    // OR IGNORE keeps a mode that is already stored, so the configuration decides only the first
    // start and a later choice through set_control_mode survives restarts.
    db.execute("INSERT OR IGNORE INTO rur_settings VALUES('controlMode',?)", mode);
  });
}

json::Value Devices::issue(const json::Value& body) {
  const json::Value configured = store.config()->at("tableId");
  const auto given = body.find("tableId");
  const json::Value& table = given != body.end() ? *given : configured;
  // Compared as JSON values, so an explicit null or a value of another type is refused like a
  // foreign table; only leaving the key out selects the configured one.
  if (table != configured) throw ApiError(404, "Mesa no configurada");
  const std::string table_id = table.get<std::string>();

  const std::string code = random_digits(8);
  const double now = unix_now();
  const double expires = now + kCodeLife;
  store.db([&](sqlite::Connection& db) {
    // Drops expired codes, used or not. Codes still running stay valid beside the new one, and the
    // primary key keeps two stored codes from being equal.
    db.execute("DELETE FROM display_pairings WHERE expires<?", now);
    db.execute("INSERT INTO display_pairings VALUES(?,?,?,0)", digest(code), table_id, expires);
  });
  return {{"code", code}, {"tableId", table_id}, {"expires", expires}};
}

Devices::Pairing Devices::pair(const json::Value& body, const std::string& actor) {
  const std::string code = normalised_code(body);
  // Before any database work, so that a refused name is no attempt.
  const std::string name = display_name(body);
  const std::optional<Pairing> paired = store.db(
      [&](sqlite::Connection& db) -> std::optional<Pairing> {
        const double now = unix_now();
        // Purges the old attempts of every actor, so the count below needs no time condition. At
        // now = 10000, rows before 9400 go and one at exactly 9400 still counts.
        db.execute("DELETE FROM pairing_attempts WHERE at<?", now - kAttemptWindow);
        const auto count =
            db.query_one("SELECT COUNT(*) FROM pairing_attempts WHERE actor=?", actor);
        // Thrown inside the unit of work: the purge above is rolled back and
        // the refused attempt is not recorded.
        if (count->get<std::int64_t>(0) >= kAttemptLimit) {
          throw ApiError(429, "Demasiados intentos; espera diez minutos");
        }
        // Recorded before the code is looked up, so successful pairings use up the limit too. With
        // ten rows in the window the eleventh attempt is refused.
        db.execute("INSERT INTO pairing_attempts VALUES(?,?)", actor, now);
        // An unknown, used or expired code gives the same empty result, so the refusal does not
        // tell which it was. The comparison is strict: a code is already dead at its expiry
        // instant.
        const auto row = db.query_one(
            "SELECT table_id FROM display_pairings WHERE code_hash=? AND expires>? AND used=0",
            digest(code), now);
        // The recorded attempt must stay: the refusal follows the commit.
        if (!row) return std::nullopt;
        // The table comes from the code's own row, not from the request.
        const std::string table_id = row->get<std::string>(0);
        const std::string id = uuid4();
        const std::string credential = random_token();
        // Shares the transaction with the insert below: if storing the display fails, the code
        // becomes usable again.
        db.execute("UPDATE display_pairings SET used=1 WHERE code_hash=?", digest(code));
        db.execute("INSERT INTO displays VALUES(?,?,?,?,?,0)", id, name, table_id,
                   digest(credential), now);
        // The plain credential leaves here once; the database keeps its digest, from which it
        // cannot be read back.
        return Pairing{{{"id", id}, {"name", name}, {"tableId", table_id}}, credential};
      },
      sqlite::Mode::Immediate);
  if (!paired) throw ApiError(403, "Código incorrecto, utilizado o vencido");
  return *paired;
}

json::Value Devices::authenticate(const http::Headers& headers) {
  const auto cookies = http::parse_cookies(headers.value("Cookie"));
  if (!cookies) throw ApiError(401, kUnpaired);
  const auto credential = cookies->find(kDisplayCookie);
  if (credential == cookies->end()) throw ApiError(401, kUnpaired);
  const auto row = store.db([&](sqlite::Connection& db) {
    // Looked up afresh on every call, so a revocation takes effect with the screen's next request.
    return db.query_one("SELECT id,name,table_id FROM displays WHERE token_hash=? AND revoked=0",
                        digest(credential->second));
  });
  if (!row) throw ApiError(401, kRevoked);
  return display_record(*row);
}

json::Value Devices::list() {
  return store.db([](sqlite::Connection& db) {
    json::Value displays = json::Value::array();
    for (const sqlite::Row& row :
         db.query("SELECT id,name,table_id,created,revoked FROM displays ORDER BY created DESC")) {
      displays.push_back(row.to_json());
    }
    return displays;
  });
}

json::Value Devices::revoke(const json::Value& did) {
  // An id that is not a string is bound as NULL, and id=NULL is true for no row, so it ends in the
  // 404 below.
  const std::optional<std::string> id =
      did.is_string() ? std::optional(did.get<std::string>()) : std::nullopt;
  const std::int64_t changed = store.db([&](sqlite::Connection& db) {
    // Matches revoked displays as well, so revoking one twice succeeds both times.
    return db.execute("UPDATE displays SET revoked=1 WHERE id=?", id);
  });
  if (changed == 0) throw ApiError(404, "Pantalla no encontrada");
  return {{"revoked", true}};
}

std::optional<std::string> Devices::latest(const json::Value& display) {
  const std::string table = display.at("tableId").get<std::string>();
  return store.db([&](sqlite::Connection& db) -> std::optional<std::string> {
    // Among equal creation times the session inserted last is the newest.
    const auto row = db.query_one(
        "SELECT id FROM sessions WHERE table_id=? ORDER BY created DESC, rowid DESC LIMIT 1",
        table);
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
  });
}

void Devices::require_session(const json::Value& display, std::string_view sid) {
  const std::optional<std::string> newest = latest(display);
  // A table without sessions refuses every id. Once session B follows A, a screen loses access to
  // A.
  if (!newest || *newest != sid) throw ApiError(403, kOtherSession);
}

json::Value Devices::session_view(const json::Value& session) {
  // A list of what is allowed: a field newly added to session records stays hidden from screens
  // until it is named here. Keys the record lacks are left out, not set to null.
  static constexpr const char* kVisible[] = {"id",      "table_id",       "status",
                                             "created", "closed",         "recordingConfirmed",
                                             "error",   "mediaAvailable", "deletedAt"};
  json::Value view = json::Value::object();
  for (const char* key : kVisible) {
    if (const auto found = session.find(key); found != session.end()) view[key] = *found;
  }
  return view;
}

std::string Devices::control_mode() {
  return store.db([](sqlite::Connection& db) {
    const auto row = db.query_one("SELECT value FROM rur_settings WHERE key='controlMode'");
    return row ? row->get<std::string>(0) : std::string();
  });
}

json::Value Devices::set_control_mode(const json::Value& mode) {
  if (!mode.is_string() || (mode != "standalone" && mode != "korvane")) {
    throw ApiError(422, "Modo inválido");
  }
  const std::string wanted = mode.get<std::string>();
  const platform::LockGuard guard(store.owner_lock());
  write_control_mode(wanted);
  return {{"mode", wanted}};
}

void Devices::write_control_mode(const std::string& wanted) {
  store.db(
      [&](sqlite::Connection& db) {
        const auto current = db.query_one("SELECT value FROM rur_settings WHERE key='controlMode'");
        // Storing the mode already in force is no change and passes even during a recording. A
        // missing row counts as a change.
        const bool change = !current || current->get<std::string>(0) != wanted;
        // Interrupted sessions block the change too, not just those being recorded. The check and
        // the write share one immediate transaction, so no other writer comes between them.
        if (change && db.query_one("SELECT 1 FROM sessions WHERE status IN "
                                   "('starting','recording','closing','interrupted') LIMIT 1")) {
          throw ApiError(409, "Finaliza las sesiones activas antes de cambiar el modo");
        }
        db.execute("INSERT OR REPLACE INTO rur_settings VALUES('controlMode',?)", wanted);
      },
      sqlite::Mode::Immediate);
}

}  // namespace zivora::discovery
