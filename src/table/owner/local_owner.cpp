// The owner account, its password check and the owner sessions.
#include "table/owner/local_owner.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "base/program/build_constants.h"
#include "common/api_error.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "contract/owner_crypto/owner_crypto.h"
#include "table/store/store_core.h"

namespace zivora::owner {
namespace {

// CHECK(id=1) on the primary key holds each table to a single row. A second plain insert of the
// owner therefore fails, while the PIN, throttle and preference rows are overwritten with OR
// REPLACE. Inserts go by position, so the column order matters.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS zivora_local_owner(
  id INTEGER PRIMARY KEY CHECK(id=1),
  username TEXT NOT NULL,
  salt BLOB NOT NULL,
  verifier BLOB NOT NULL,
  created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS zivora_local_pin(
  id INTEGER PRIMARY KEY CHECK(id=1),
  salt BLOB NOT NULL,
  verifier BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS zivora_pin_throttle(
  id INTEGER PRIMARY KEY CHECK(id=1),
  failures INTEGER NOT NULL,
  blocked_until REAL NOT NULL);
CREATE TABLE IF NOT EXISTS zivora_owner_preferences(
  id INTEGER PRIMARY KEY CHECK(id=1),
  direct_updates INTEGER NOT NULL);
)sql";

// Gives a check without an owner the same scrypt cost as a real one.
constexpr std::string_view kNoOwnerSalt = "zivora-sin-propietario";
static_assert(kNoOwnerSalt.size() == 22);

// One text for a wrong name, a wrong password and a missing owner, so the answer does not tell
// them apart.
constexpr std::string_view kWrongPassword = "Usuario o contraseña local incorrectos.";

}  // namespace

LocalOwner::LocalOwner(store::StoreCore& store, Clock clock, Clock wall_clock)
    : store_(store), clock_(std::move(clock)), wall_clock_(std::move(wall_clock)) {
  store_.db([](sqlite::Connection& connection) { connection.exec(kSchema); });
}

bool LocalOwner::enrolled() const {
  return store_.db([](sqlite::Connection& connection) {
    return connection.query_one("SELECT 1 FROM zivora_local_owner WHERE id=1").has_value();
  });
}

// In a commercial build the answer is fixed and the database is not asked.
bool LocalOwner::required() const { return program::COMMERCIAL_BUILD || enrolled(); }

bool LocalOwner::authenticated(std::string_view token) const {
  // Checked before hashing, so an overlong cookie costs no digest.
  if (character_count(token) > token_max) return false;
  std::string key = sha256_hex(token);
  platform::LockGuard guard(sessions_lock_);
  auto found = sessions_.find(key);
  // Strict, so a session opened at 100 is live until just before 1000. Expired entries stay in the
  // map until session next purges them.
  return found != sessions_.end() && found->second > clock_();
}

std::vector<std::string> LocalOwner::session_digests() const {
  platform::LockGuard guard(sessions_lock_);
  const double now = clock_();
  std::vector<std::string> digests;
  for (const auto& [digest, expires] : sessions_) {
    if (expires > now) digests.push_back(digest);
  }
  return digests;
}

std::string LocalOwner::session() {
  std::string token = random_token();
  platform::LockGuard guard(sessions_lock_);
  const double now = clock_();
  // Expired sessions go first, so that only live ones count towards the limit. With eight live,
  // the ninth login clears them all and leaves just its own.
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second <= now; });
  // A crowd of sessions ends together, so no browser left at the table keeps
  // one by being the newest.
  if (sessions_.size() >= max_sessions) sessions_.clear();
  sessions_[sha256_hex(token)] = now + session_seconds;
  return token;
}

std::string LocalOwner::create(const json::Value& body) {
  const json::Value password = body.value("password", json::Value());
  const json::Value confirmation = body.value("confirmation", json::Value());
  // Missing keys read as null, so an absent confirmation never equals a password. Lengths are in
  // characters, not bytes.
  if (!password.is_string() ||
      character_count(password.get_ref<const std::string&>()) < password_min ||
      character_count(password.get_ref<const std::string&>()) > password_max ||
      confirmation != password) {
    throw ApiError(422, "Elige y confirma una contraseña local de 12 a 128 caracteres.");
  }
  platform::LockGuard guard(lock_);
  store_.serialized([&] {
    // Checked under lock_ and in the same serialized step as the insert, so two simultaneous
    // requests cannot both find the account missing.
    if (enrolled()) throw ApiError(409, "El administrador ya existe. Su contraseña se conserva.");
    sqlite::Blob salt = owner_crypto::random_salt(salt_bytes);
    sqlite::Blob derived =
        owner_crypto::password_verifier(password.get_ref<const std::string&>(), salt);
    const double created = wall_clock_();
    store_.db([&](sqlite::Connection& connection) {
      connection.execute("INSERT INTO zivora_local_owner VALUES(1,?,?,?,?)", username, salt,
                         derived, created);
    });
  });
  // Reached only once the owner row is stored, and still under lock_, which session requires.
  return session();
}

void LocalOwner::verify_password(const json::Value& body) {
  // For callers without the lock; login and configure_pin already hold it and call the locked form
  // directly.
  platform::LockGuard guard(lock_);
  verify_password_locked(body);
}

void LocalOwner::verify_password_locked(const json::Value& body) {
  const json::Value name = body.value("username", json::Value());
  const json::Value password = body.value("password", json::Value());
  // Refused before the throttle is touched: a malformed or overlong password costs no derivation
  // and is not counted as a failure.
  if (!password.is_string() ||
      character_count(password.get_ref<const std::string&>()) > password_max) {
    throw ApiError(401, std::string(kWrongPassword));
  }
  const double now = clock_();
  std::erase_if(failures_, [now](double at) { return at <= now - failure_window; });
  // After five failures even the right password gets 429, until the oldest is 300 s old. This
  // refusal is not recorded, so asking again does not lengthen the wait.
  if (failures_.size() >= failure_limit) {
    throw ApiError(429, "Espera cinco minutos antes de intentar de nuevo.");
  }
  auto row = store_.db([](sqlite::Connection& connection) {
    return connection.query_one("SELECT salt,verifier FROM zivora_local_owner WHERE id=1");
  });
  sqlite::Blob salt =
      row ? row->get<sqlite::Blob>(0) : sqlite::Blob(kNoOwnerSalt.begin(), kNoOwnerSalt.end());
  sqlite::Blob derived =
      owner_crypto::password_verifier(password.get_ref<const std::string&>(), salt);
  // Judged after the derivation, so a wrong name takes as much scrypt work as a wrong password.
  bool right_name = name.is_string() && name.get_ref<const std::string&>() == username;
  bool right_password = row && owner_crypto::same_bytes(derived, row->get<sqlite::Blob>(1));
  if (!row || !right_name || !right_password) {
    failures_.push_back(now);
    throw ApiError(401, std::string(kWrongPassword));
  }
  // A success wipes the series: after four failures and one correct login, five new failures are
  // needed to block.
  failures_.clear();
}

std::string LocalOwner::login(const json::Value& body) {
  // Held across the check and the issue, so configure_pin cannot end all sessions between them and
  // leave this one standing.
  platform::LockGuard guard(lock_);
  verify_password_locked(body);
  return session();
}

void LocalOwner::logout(std::string_view token) {
  std::string key = sha256_hex(token);
  // Takes just the session lock, so a logout does not wait for a running password check.
  platform::LockGuard guard(sessions_lock_);
  sessions_.erase(key);
}

}  // namespace zivora::owner
