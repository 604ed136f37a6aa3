#pragma once
// The Center owner's local operator: a device identity of its own (an
// identifier and an Ed25519 key), a central grant of purpose "operator"
// obtained through the owner's approval and a central pairing, and a local
// password whose verifier lives in "operator-local.sqlite". Logins open
// sessions that live in memory only; every operator command is checked
// against the grant and signed as a short "zivora.operator-login.v1"
// assertion that is verified back against the key the grant binds.
//
// Session ages, idleness and the login throttle run on the clock that keeps
// counting while the computer sleeps: a laptop shut overnight asks for the
// password again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "contract/identity/protect.h"
#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/device_key.h"
#include "platform/mutex.h"
#include "services/center/center_accounts/center_authority.h"

namespace zivora::accounts {

// What the operator needs of the Center's account session, which owns it.
class OperatorHost {
 public:
  virtual ~OperatorHost() = default;

  // The session's folder ("authority" in the Center's data folder), existing.
  virtual std::filesystem::path root() const = 0;
  // The Center's sealing for the current account.
  virtual identity::Protector protector() const = 0;
  // A copy of the built-in profile: authorityOrigin, tlsSpkiSha256DER,
  // authorityPublicKey, scope and tableIds are read.
  virtual json::Value profile() const = 0;
  // The session's own client, speaking as the Center host device.
  virtual authority::CentralClient& client() = 0;
  // The owner's account session, none before login and after logout.
  virtual std::optional<authority::OwnerSession> owner_session() const = 0;
  // Fault 401 LOGIN_REQUIRED unless the owner's human window is open.
  virtual void require_human() = 0;
  // {"operation_id", "expected_revision": 0, "issued_at"} then `fields`.
  virtual json::Value mutation(const json::Value& fields) const = 0;
  // The Center's control access: its trusted clock and accepted grant.
  virtual AuthorityAccess& control() = 0;
  // The media bridge's (instance, session) identifiers, none without one.
  virtual std::optional<std::pair<std::string, std::string>> bridge() const = 0;
  // A copy of one member of the saved state, null when absent.
  virtual json::Value state_value(const std::string& key) const = 0;
  // Sets the members of `changes` in the state and saves the whole state,
  // both under the state's own lock.
  virtual void update_state(const json::Value& changes) = 0;
};

class CenterOperator {
 public:
  using Source = std::function<double()>;

  // The stored row of this operator's device.
  struct Profile {
    std::string id;
    std::string user_id;
    std::string grant_id;
    sqlite::Blob salt;
    sqlite::Blob verifier;
  };

  static constexpr double kFailureWindow = 300;
  static constexpr std::size_t kFailureLimit = 5;
  static constexpr double kIdle = 900;
  static constexpr double kSessionAge = 28800;
  static constexpr std::size_t kSessionLimit = 8;
  static constexpr double kAssertionLife = 60;
  static constexpr std::chrono::seconds kBusyTimeout{5};

  // Creates the profile table, loads or makes the operator key, gives the
  // operator its identifier on first use and builds its own client and
  // grant holder. Any failure propagates; steps done before stay done.
  explicit CenterOperator(OperatorHost& native, Source clock = boottime_now);
  CenterOperator(const CenterOperator&) = delete;
  CenterOperator& operator=(const CenterOperator&) = delete;

  // Has the stored grant accepted again, renewing it once when it expired
  // while the clock is anchored. Only a failed renewal propagates.
  void restore();
  // Ends every local session and drops the grant holder's clock trust.
  void invalidate();

  // The row of this device, none before enrolment.
  std::optional<Profile> profile() const;
  // One unit of work on "operator-local.sqlite": its own connection, one
  // transaction, committed when `fn` returns and rolled back when it throws.
  template <typename Fn>
  auto db(Fn&& fn) const {
    return sqlite::with_transaction(dbfile_, sqlite::OpenOptions{.busy_timeout = kBusyTimeout},
                                    sqlite::Mode::Deferred, std::forward<Fn>(fn));
  }

  // Enrols the operator with body "new_password", resuming whatever an
  // earlier attempt saved. {"enrolled": true, "operatorId"} or a Fault.
  json::Value provision(const json::Value& body) EXCLUDES(lock_);
  // (session token, {"authenticated", "csrf", "operatorId", "expiresIn"}).
  std::pair<std::string, json::Value> login(const json::Value& password) EXCLUDES(lock_);
  json::Value logout(std::string_view token) EXCLUDES(lock_);
  // The public record with "authenticated" and the session's "csrf".
  json::Value status(std::string_view token) EXCLUDES(lock_);
  // {"enabled", "enrolled", "operatorId", "ready", "error"}; no operator lock.
  json::Value public_record() const;
  // The operator grant's payload when the session, its CSRF token and the
  // grant allow `permission` (and `table`), after a signed assertion of this
  // command was verified against the grant's key and the contract schema.
  json::Value authorize(std::string_view token, std::string_view csrf,
                        const std::string& permission,
                        const std::optional<TableBinding>& table = std::nullopt) EXCLUDES(lock_);

  const std::string& cookie_name() const { return cookie_name_; }
  const std::string& device() const { return device_; }
  const contract::DeviceKey& key() const { return *key_; }
  authority::CentralClient& client() const { return *client_; }
  AuthorityAccess& access() const { return *access_; }
  std::int64_t generation() const { return generation_; }
  std::optional<std::string> last_error() const EXCLUDES(error_lock_);
  // The account session's tick reports a failed poll of access() here.
  void set_last_error(std::optional<std::string> code) EXCLUDES(error_lock_);

 private:
  struct Session {
    std::string login_id;
    std::string csrf;
    double started = 0;
    double activity = 0;
    std::int64_t generation = 0;
  };

  bool valid(const Session& session, double now) const;
  // The saved record of one enrolment step, or a new one saved before use.
  json::Value pending(const std::string& name, const json::Value& fields);
  // The steps of provision after the owner checks.
  void enrol(const std::string& password, const authority::OwnerSession& owner) REQUIRES(lock_);
  json::Value pair_fields() const;

  OperatorHost& native_;
  const Source clock_;
  // Serializes enrolment, logins, status, logout and authorizations. Taken
  // before the grant holder's lock, never after it.
  platform::Mutex lock_;
  std::map<std::string, Session> sessions_ GUARDED_BY(lock_);  // by digest of the token
  std::deque<double> failures_ GUARDED_BY(lock_);
  std::atomic<std::int64_t> generation_{0};
  std::filesystem::path dbfile_;
  std::shared_ptr<const contract::DeviceKey> key_;
  std::string device_;
  std::string cookie_name_;
  std::unique_ptr<authority::CentralClient> client_;
  std::unique_ptr<AuthorityAccess> access_;
  mutable platform::Mutex error_lock_;
  std::optional<std::string> last_error_ GUARDED_BY(error_lock_);
};

}  // namespace zivora::accounts
