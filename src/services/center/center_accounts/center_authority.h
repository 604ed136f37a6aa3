#pragma once
// The Center's hold on its central access grants. An AuthorityAccess keeps
// the one grant of one of the Center's devices (its control agent, its
// read-only output or its local operator): it verifies a grant before taking
// it, has the central client anchor its trusted clock and fetch the security
// state, refreshes that state at most every 30 seconds, and before the
// Center acts on a table checks the table against the grant and against the
// table's own signed binding. CenterAccess pairs the control and output
// grants and switches both off while the owner's account is logged out.
//
// This only verifies: it issues nothing and a local pairing with a table
// never stands in for a central right.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/clock.h"
#include "platform/mutex.h"

namespace zivora::accounts {

// The central fields the Center stored for one enrolled table.
struct TableBinding {
  std::string table;             // centralTableId
  std::string installation;      // centralInstallationId
  std::string device;            // centralDeviceId
  std::string binding_id;        // centralBindingId
  json::Value binding_document;  // centralBinding, the signed envelope
  json::Value device_key;        // centralDeviceKey, the table's public key record
  std::string tls_pin;           // centralTLSPin
};

class AuthorityAccess {
 public:
  // Verified binding payloads kept before the cache is emptied whole.
  static constexpr std::size_t kBindingCacheBound = 256;
  // Seconds between two security refreshes of poll().
  static constexpr double kPollInterval = 30;

  // `purpose` is "center", "output" (with a non-empty `output_id`) or
  // "operator"; `scope` must match the contract's "scope". Without a clock
  // the access makes its own. The client must outlive the access.
  // Fault 422 for a scope or purpose that does not fit.
  AuthorityAccess(authority::CentralClient& client, const json::Value& scope,
                  std::shared_ptr<contract::Clock> clock = nullptr,
                  const std::string& purpose = "center",
                  std::optional<std::string> output_id = std::nullopt);
  virtual ~AuthorityAccess() = default;
  AuthorityAccess(const AuthorityAccess&) = delete;
  AuthorityAccess& operator=(const AuthorityAccess&) = delete;

  // Verifies a signed grant for this device and purpose, checkpoints the
  // clock and holds the grant. A refusal keeps the grant held before.
  virtual void accept(const json::Value& document) EXCLUDES(lock_);
  // Refreshes the security state when a grant is held and 30 s have passed.
  // A central refusal (status below 500) blocks the access and is thrown; an
  // unreachable authority only marks it offline.
  void poll() EXCLUDES(lock_);
  // The held grant's payload when it allows `permission` and, with a table,
  // when the table's signed binding agrees with the grant and the current
  // security state. Every refusal is a Fault.
  virtual json::Value check(const std::string& permission,
                            const std::optional<TableBinding>& table = std::nullopt)
      EXCLUDES(lock_);
  // Drops the clock's trust until the next accept. Takes no lock.
  void invalidate();
  // The status record for the Center's pages.
  json::Value public_record() EXCLUDES(lock_);

  const std::string& purpose() const { return purpose_; }
  const std::optional<std::string>& output_id() const { return output_id_; }
  authority::CentralClient& client() const { return client_; }
  const json::Value& scope() const { return scope_; }
  const std::shared_ptr<contract::Clock>& clock() const { return clock_; }
  // A copy of the accepted signed grant, null before the first accept.
  json::Value grant() const EXCLUDES(lock_);
  std::string connection() const;

 protected:
  // A subclass that lays its own state over the grant guards it with the
  // same lock and calls the steps below with it held.
  platform::Mutex& lock() const RETURN_CAPABILITY(lock_) { return lock_; }
  void accept_locked(const json::Value& document) REQUIRES(lock_);
  json::Value check_locked(const std::string& permission, const std::optional<TableBinding>& table)
      REQUIRES(lock_);
  const json::Value& grant_locked() const REQUIRES(lock_) { return grant_; }
  // For a subclass that logs its holder out.
  void drop_grant() REQUIRES(lock_);

 private:
  enum class Link { Pending, Online, Offline, Blocked, CheckpointRequired };

  // Refuses a grant that is not made out to this device and purpose.
  void require_ours(const json::Value& document) const;
  // Checkpoints the clock and holds the grant that require_ours accepted.
  void take(const json::Value& document) REQUIRES(lock_);
  const json::Value& binding_payload(const json::Value& document) REQUIRES(lock_);

  const std::string purpose_;
  const std::optional<std::string> output_id_;
  authority::CentralClient& client_;
  const json::Value scope_;
  const std::shared_ptr<contract::Clock> clock_;
  mutable platform::Mutex lock_;
  json::Value grant_ GUARDED_BY(lock_);
  double last_poll_ GUARDED_BY(lock_) = 0;  // the clock's monotonic seconds
  std::atomic<Link> connection_{Link::Pending};
  std::map<std::string, json::Value> verified_bindings_ GUARDED_BY(lock_);
};

// What the Center asks of the guard that decides its central permissions.
class AccessGuard {
 public:
  virtual ~AccessGuard() = default;
  // The grant's payload when `permission` holds; every refusal is a Fault.
  virtual json::Value check(const std::string& permission,
                            const std::optional<TableBinding>& table = std::nullopt) = 0;
  virtual void poll() = 0;
  virtual void invalidate() = 0;
  // The status record for the Center's pages.
  virtual json::Value public_record() = 0;
};

// The Center's control and output grants as one guard.
class CenterAccess : public AccessGuard {
 public:
  CenterAccess(std::unique_ptr<AuthorityAccess> control, std::unique_ptr<AuthorityAccess> output);

  // "broadcast.output.read" goes to the output grant, every other
  // permission to the control grant. 403 LOGIN_REQUIRED while disabled.
  json::Value check(const std::string& permission,
                    const std::optional<TableBinding>& table = std::nullopt) override;
  // Polls the control grant, then the output grant; nothing while disabled.
  void poll() override;
  void invalidate() override;
  // The control record followed by outputConnected and outputExpires.
  json::Value public_record() override;

  AuthorityAccess& control() const { return *control_; }
  AuthorityAccess& output() const { return *output_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

 private:
  std::unique_ptr<AuthorityAccess> control_;
  std::unique_ptr<AuthorityAccess> output_;
  std::atomic<bool> enabled_{true};
};

}  // namespace zivora::accounts
