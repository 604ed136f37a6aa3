// The owner's PIN and its failure series, the owner status and the consent
// to direct updates.
#include <optional>

#include "common/api_error.h"
#include "contract/owner_crypto/owner_crypto.h"
#include "table/owner/local_owner.h"
#include "table/store/store_core.h"

namespace zivora::owner {
namespace {

// Stands in for the salt when no PIN is set, so that a PIN attempt costs the
// same whether or not there is one.
constexpr std::string_view kNoPinSalt = "zivora-pin-sin-valor";
static_assert(kNoPinSalt.size() == 20);

bool well_formed_pin(const json::Value& pin) {
  if (!pin.is_string()) return false;
  const std::string& text = pin.get_ref<const std::string&>();
  if (text.size() != LocalOwner::pin_length) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool LocalOwner::pin_enabled() const {
  return store_.db([](sqlite::Connection& connection) {
    return connection.query_one("SELECT 1 FROM zivora_local_pin WHERE id=1").has_value();
  });
}

json::Value LocalOwner::status(std::string_view token) const {
  const bool pin = pin_enabled();
  json::Value answer = json::Value::object();
  answer["required"] = required();
  answer["enrolled"] = enrolled();
  answer["authenticated"] = authenticated(token);
  answer["username"] = username;
  answer["sessionMinutes"] = session_minutes;
  answer["pinEnabled"] = pin;
  answer["directUpdates"] = direct_updates();
  return answer;
}

bool LocalOwner::direct_updates() const {
  return store_.db([](sqlite::Connection& connection) {
    auto row =
        connection.query_one("SELECT direct_updates FROM zivora_owner_preferences WHERE id=1");
    return row && row->get<std::int64_t>(0) != 0;
  });
}

json::Value LocalOwner::configure_updates(const json::Value& body, std::string_view token) {
  if (!authenticated(token)) {
    throw ApiError(401, "Entra como ADM para autorizar las actualizaciones directas.");
  }
  const json::Value enabled = body.value("enabled", json::Value());
  if (!enabled.is_boolean()) {
    throw ApiError(422, "Indica si autorizas las actualizaciones directas.");
  }
  platform::LockGuard guard(lock_);
  store_.db([&](sqlite::Connection& connection) {
    connection.execute("INSERT OR REPLACE INTO zivora_owner_preferences VALUES(1,?)",
                       enabled.get<bool>());
  });
  return {{"directUpdates", enabled.get<bool>()}};
}

std::string LocalOwner::configure_pin(const json::Value& body, std::string_view token) {
  if (!authenticated(token)) throw ApiError(401, "Entra como ADM antes de configurar el PIN.");
  const json::Value enabled = body.value("enabled", json::Value());
  const json::Value pin = body.value("pin", json::Value(""));
  constexpr std::string_view kUnfitPin = "Escribe y confirma un PIN de exactamente seis dígitos.";
  if (!enabled.is_boolean()) throw ApiError(422, std::string(kUnfitPin));
  if (enabled.get<bool>() &&
      (!well_formed_pin(pin) || body.value("confirmation", json::Value()) != pin)) {
    throw ApiError(422, std::string(kUnfitPin));
  }

  platform::LockGuard guard(lock_);
  verify_password_locked(
      {{"username", username}, {"password", body.value("password", json::Value())}});
  std::optional<sqlite::Blob> salt;
  std::optional<sqlite::Blob> derived;
  if (enabled.get<bool>()) {
    salt = owner_crypto::random_salt(salt_bytes);
    derived = owner_crypto::password_verifier(pin.get_ref<const std::string&>(), *salt);
  }
  store_.db([&](sqlite::Connection& connection) {
    if (derived) {
      connection.execute("INSERT OR REPLACE INTO zivora_local_pin VALUES(1,?,?)", *salt, *derived);
    } else {
      connection.execute("DELETE FROM zivora_local_pin");
    }
    connection.execute("DELETE FROM zivora_pin_throttle");
  });
  // A new PIN ends every session, the caller's too; the caller gets a new one.
  {
    platform::LockGuard sessions_guard(sessions_lock_);
    sessions_.clear();
  }
  return session();
}

std::string LocalOwner::login_pin(const json::Value& body) {
  const json::Value pin = body.value("pin", json::Value());
  if (!well_formed_pin(pin)) throw ApiError(401, "El PIN debe tener seis dígitos.");

  platform::LockGuard guard(lock_);
  const double now = wall_clock_();
  enum class Outcome { Blocked, Accepted, Refused };
  // The rows are read first and the verifier derived outside any
  // transaction; the count is then written in a unit that takes the write
  // lock at its start. A read that turns into a write fails at once, without
  // waiting, while the recorder commits (a 500 for a wrong PIN). `lock_`
  // keeps the read, the check and the write one step for this server.
  auto [throttle, stored] = store_.db([](sqlite::Connection& connection) {
    return std::pair(
        connection.query_one("SELECT failures,blocked_until FROM zivora_pin_throttle WHERE id=1"),
        connection.query_one("SELECT salt,verifier FROM zivora_local_pin WHERE id=1"));
  });
  Outcome outcome = Outcome::Refused;
  if (throttle && throttle->get<double>(1) > now) {
    outcome = Outcome::Blocked;
  } else {
    sqlite::Blob salt =
        stored ? stored->get<sqlite::Blob>(0) : sqlite::Blob(kNoPinSalt.begin(), kNoPinSalt.end());
    sqlite::Blob derived = owner_crypto::password_verifier(pin.get_ref<const std::string&>(), salt);
    if (stored && owner_crypto::same_bytes(derived, stored->get<sqlite::Blob>(1)))
      outcome = Outcome::Accepted;
  }
  // The refused attempt's count is committed before the refusal is raised,
  // so that it stands.
  if (outcome == Outcome::Accepted) {
    store_.db(
        [](sqlite::Connection& connection) {
          connection.execute("DELETE FROM zivora_pin_throttle");
        },
        sqlite::Mode::Immediate);
  } else if (outcome == Outcome::Refused) {
    // A series continues only while it has not been blocked; after a block
    // has run out the count starts again.
    std::int64_t failures = 1;
    if (throttle && throttle->get<double>(1) == 0) failures = throttle->get<std::int64_t>(0) + 1;
    const double blocked_until = failures >= std::int64_t(failure_limit) ? now + pin_block : 0;
    store_.db(
        [&](sqlite::Connection& connection) {
          connection.execute("INSERT OR REPLACE INTO zivora_pin_throttle VALUES(1,?,?)", failures,
                             blocked_until);
        },
        sqlite::Mode::Immediate);
  }
  switch (outcome) {
    case Outcome::Blocked:
      throw ApiError(429, "Demasiados intentos de PIN. Espera cinco minutos o usa tu contraseña.");
    case Outcome::Refused:
      throw ApiError(401, "PIN incorrecto. Puedes usar tu contraseña local como alternativa.");
    case Outcome::Accepted:
      break;
  }
  return session();
}

}  // namespace zivora::owner
