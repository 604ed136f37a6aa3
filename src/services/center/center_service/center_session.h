#pragma once
// The venue Center's session with the central authority: its device keys
// and LAN TLS identity, the two pinned central clients, the guard of its
// central grants, the sealed account state in authority/state.json, the
// owner's account login with its window of human control, the Center's
// registration, and the enrolment and renewal of its tables.
//
// Locks: the action lock is held around every account action of the HTTP
// front, network calls included, and tried by the maintenance tick. The
// small `state_lock_` guards the account state, the login session and every
// save, and is never held across a network call. Order: the action lock,
// then the Center's lock, then `state_lock_`.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "contract/transmission_client/central_client.h"
#include "platform/mutex.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_accounts/center_operator.h"
#include "services/center/center_media_bridge/center_bridge.h"
#include "services/center/center_service/native_session.h"

namespace zivora::contract {
class DeviceKey;
class DeviceTLS;
class PowerWatch;
}  // namespace zivora::contract

namespace zivora::center {

class Center;

// The seconds a person's login and idle window last.
inline constexpr double kLoginSeconds = 28800;
inline constexpr double kIdleSeconds = 900;

class CenterSession : public accounts::OperatorHost, public NativeSession {
 public:
  using Source = std::function<double()>;

  // Loads or creates the account state, keys, TLS identity, clients and
  // guard; contacts nobody. `human_clock` measures the login and idle
  // window (time asleep included by default). Throws Fault 403
  // PROFILE_MISMATCH for another profile's state, 403 INVALID_CA for an
  // altered CA file, and the errors of the parts it builds. A session built
  // later by an owner that already runs account actions under a lock of
  // its own passes it as `shared_lock`, so one lock guards the owner's
  // whole life.
  CenterSession(Center& center, const json::Value& profile, Source human_clock = nullptr,
                platform::Mutex* shared_lock = nullptr);
  ~CenterSession() override;
  CenterSession(const CenterSession&) = delete;
  CenterSession& operator=(const CenterSession&) = delete;

  // Drops the trust of every grant (suspend, resume, close).
  void invalidate() override;
  // One maintenance turn: at most every 30 s, restores the grants when a
  // clock has lost its anchor and polls the operator's grant. Never throws.
  void tick() override EXCLUDES(action_lock_);
  // Fault 401 LOGIN_REQUIRED unless the window of human control is open;
  // then restarts its idle time.
  void require_human() override;
  // Seals and writes the account state whole.
  void save();
  // The status view: the guard's fields, then the session's.
  json::Value public_view() override;
  // POST "/qa/<route>" with the login's bearer token; {} without a body.
  json::Value account(const std::string& route,
                      const std::optional<json::Value>& body = {}) override;
  json::Value login(const json::Value& body) override;
  json::Value logout() override;
  // Accepts the saved grants again, renewing an expired one.
  void restore();
  // {"operation_id", "expected_revision": 0, "issued_at"} then `fields`.
  json::Value mutation(const json::Value& fields = json::Value::object()) const override;
  // One registration that takes effect at most once (see complete()).
  json::Value create_once(const std::string& name, const authority::CentralClient& by,
                          const std::string& target, const json::Value& body);
  // Registers the Center and its output once every table is enrolled.
  json::Value complete() override;
  // The central table id of every table record (null for a plain one).
  virtual std::set<json::Value> configured_tables();
  // Renews an enrolled table's address, certificate and token.
  virtual json::Value refresh_local(const json::Value& body, const json::Value& existing);
  // Enrols one table under a centrally signed binding.
  json::Value enroll(const json::Value& body) override;
  void close() override;

  // A copy of the account state; `change` edits it and saves, under the
  // state lock (never across a network call).
  json::Value state() const EXCLUDES(state_lock_);
  void update_state(const std::function<void(json::Value&)>& change) EXCLUDES(state_lock_);
  // The owner's login session, when signed in.
  std::optional<authority::OwnerSession> session() const EXCLUDES(state_lock_);
  std::optional<std::string> last_error() const EXCLUDES(state_lock_);

  // What the local operator reads of its owner.
  std::filesystem::path root() const override { return root_; }
  identity::Protector protector() const override;
  // The profile copy; `accountEmail` changes on a commercial login.
  json::Value profile() const override EXCLUDES(state_lock_);
  authority::CentralClient& client() override { return *client_; }
  authority::CentralClient& output_client() { return *output_client_; }
  std::optional<authority::OwnerSession> owner_session() const override { return session(); }
  accounts::AuthorityAccess& control() override { return guard->control(); }
  std::optional<std::pair<std::string, std::string>> bridge() const override {
    if (!media_bridge) return std::nullopt;
    return std::make_pair(media_bridge->instance(), media_bridge->session());
  }
  json::Value state_value(const std::string& key) const override EXCLUDES(state_lock_);
  void update_state(const json::Value& changes) override EXCLUDES(state_lock_);

  // What the Center reads of its session.
  json::Value run_action(const std::function<json::Value()>& action) override
      EXCLUDES(action_lock_);
  accounts::AccessGuard& access() const override { return *guard; }
  accounts::CenterOperator* local_operator() const override { return operator_.get(); }
  CenterBridge* center_bridge() const override { return media_bridge.get(); }
  contract::DeviceTLS& lan_tls() const override { return *tls; }

  Center& center;

 protected:
  // Signs `owner` in: the profile takes `changes`, the saved state is
  // unlocked, the guard enabled and the window of human control opened.
  void open_login(const authority::OwnerSession& owner, const json::Value& changes);
  // Ends the login and disables the guard; the saved state stays as it is.
  void drop_login();
  // Records the code of the last failed recovery of the grants.
  void set_last_error(std::optional<std::string> code) EXCLUDES(state_lock_);
  // A table call over the pinned connection of `transport` (its "address",
  // "centralTLSCertificate" and "centralTLSPin").
  json::Value pinned_call(const json::Value& transport, const std::string& path,
                          const std::optional<json::Value>& body = std::nullopt,
                          const std::string& token = {});
  // A bound table paired again, and the texts of its refusals.
  struct Repaired {
    json::Value transport;  // "address", "centralTLSCertificate", "centralTLSPin"
    json::Value paired;     // the table's "pair" answer
    std::string token;      // its pairing token, in clear
    json::Value identity;   // its "central-identity"
  };
  struct RepairTexts {
    const char* name_prefix;  // before the row's name in the pairing
    const char* moved;        // another table server at the address
    const char* changed;      // another central identity
  };
  // Pairs again with the table of row `existing` at the body's address and
  // code: its "tls-info" must match the signed `binding`'s pin and device
  // and the typed host, then "info" (the row's server id), "pair" and
  // "central-identity" (the bound installation, device, key and pin) over
  // the pinned connection. 403 "DEVICE_MISMATCH" on any mismatch.
  Repaired pair_again(const json::Value& body, const json::Value& existing,
                      const json::Value& binding, const json::Value& profile,
                      const RepairTexts& texts);

 private:
  platform::Mutex own_lock_;
  // own_lock_, or the lock of the owner that built the session.
  platform::Mutex& action_lock_;

  const std::filesystem::path root_;
  const std::filesystem::path file_;
  const Source human_clock_;

  mutable platform::Mutex state_lock_;
  json::Value profile_ GUARDED_BY(state_lock_);
  json::Value state_ GUARDED_BY(state_lock_);
  std::optional<authority::OwnerSession> session_ GUARDED_BY(state_lock_);
  std::optional<std::string> last_error_ GUARDED_BY(state_lock_);

  std::atomic<bool> locked_{false};  // mirrors state_["locked"]
  // Readings of human_clock_; NaN for none.
  std::atomic<double> login_at_;
  std::atomic<double> activity_;
  double next_restore_ = 0;  // monotonic; the maintenance thread's alone

  std::shared_ptr<const contract::DeviceKey> control_key_;
  std::shared_ptr<const contract::DeviceKey> output_key_;
  // Outlive the guard and the operator, which hold references to them.
  std::unique_ptr<authority::CentralClient> client_;
  std::unique_ptr<authority::CentralClient> output_client_;

 public:
  std::unique_ptr<contract::DeviceTLS> tls;
  std::unique_ptr<accounts::CenterAccess> guard;
  std::unique_ptr<accounts::CenterOperator> operator_;
  // The Center's half of the media bridge when the profile's
  // `nativeMediaBridge` is true; every table request then goes through it.
  std::unique_ptr<CenterBridge> media_bridge;

 private:
  // The sources of the Center, copied under its lock.
  json::Value sources() const;

  // The steps of `enroll`, each a check or a call; nothing is stored.
  struct Enrolment;
  // The body's "tableId", when the account's scope is the profile's and
  // the profile lists that table.
  json::Value chosen_table(const json::Value& body, const json::Value& copy);
  // Pairs with the table at the body's address under the typed name and
  // code over its pinned connection; refuses a device another row holds
  // and another profile or certificate.
  Enrolment pair_new_table(const json::Value& body, const json::Value& copy);
  // The account's mapping of the table to the device, proven by the table.
  void approve_mapping(const json::Value& table_id, const Enrolment& table);
  // Posts the table's registration with the table's proof; the signed
  // binding's envelope.
  json::Value register_binding(const json::Value& table_id, const Enrolment& table,
                               const json::Value& copy);
  // The binding inside `envelope`, signed by the authority and naming this
  // table, device, key and pin.
  json::Value signed_table_binding(const json::Value& envelope, const json::Value& table_id,
                                   const Enrolment& table, const json::Value& copy);
  bool human_window(double now) const;

  // Closed first: no notice reaches a half-destroyed session.
  std::unique_ptr<contract::PowerWatch> watch_;
};

}  // namespace zivora::center
