#pragma once
// The venue Center's session in the field-pilot profile. It answers from the
// Center's start, before any owner has bound the Center: until then a
// PendingGuard refuses every central permission and no account session
// exists. The owner signs in with the account platform's e-mail and
// password, picks one of the business records of the account, and the
// Center obtains a signed owner binding for its own device identity; from
// the bound profile it then builds its account session (FieldBoundSession),
// which the next start builds again from the stored binding.
//
// Locks: the action lock (one for the session's whole life) is held around
// every account action of the HTTP front, network calls included, and
// shared by the bound session. The small `view_lock_` guards what the
// public view reads of a login in progress and is never held across a call
// to a service.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "contract/field_owner/field_binding.h"
#include "contract/field_owner/field_owner_session.h"
#include "contract/identity/windows_identity.h"
#include "platform/mutex.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_service/native_session.h"

namespace zivora::center {
class Center;
}

namespace zivora::field_center {

class FieldBoundSession;

// Stands in for the account session's guard while no owner has bound the
// Center: every permission is refused.
class PendingGuard : public accounts::AccessGuard {
 public:
  // Always Fault 403 OWNER_BINDING_REQUIRED.
  json::Value check(const std::string& permission,
                    const std::optional<accounts::TableBinding>& table = std::nullopt) override;
  void poll() override {}
  void invalidate() override {}
  // {"connected": false, "outputConnected": false, "connection": "pending"}
  json::Value public_record() override;
};

class FieldCenterSession : public center::NativeSession {
 public:
  struct Options {
    // Empty: this machine's key storage of the current user.
    identity::WindowsIdentity::Binding key_store;
    // Empty: the owner sessions' own exchange and clock.
    field_owner::Transport transport;
    std::function<double()> clock;
  };

  // Makes the "field-owner" folder and its installation identifier when
  // missing, and builds the account session from a stored binding, which
  // must pass its check again in full. Without one the session is pending,
  // with the Center's TLS identity made or read. Every failure passes up.
  FieldCenterSession(center::Center& center, const json::Value& profile, Options options = {});
  ~FieldCenterSession() override;
  FieldCenterSession(const FieldCenterSession&) = delete;
  FieldCenterSession& operator=(const FieldCenterSession&) = delete;

  // The owner's login and the Center's enrolment under the chosen business;
  // returns early while the owner must still choose one. Both run as
  // account actions (run_action), under the session's lock.
  json::Value login(const json::Value& body) override REQUIRES(lock_);
  // Signs the owner out, and the account session when there is one.
  json::Value logout() override REQUIRES(lock_);
  json::Value public_view() override EXCLUDES(view_lock_);
  void tick() override;
  void invalidate() override;
  void close() override EXCLUDES(lock_);
  // The account session's tables; with the second wire version only those
  // the binding lists. Empty while pending.
  std::set<json::Value> configured_tables();

  void require_human() override;
  json::Value enroll(const json::Value& body) override;
  json::Value complete() override;
  json::Value account(const std::string& route,
                      const std::optional<json::Value>& body = {}) override;
  json::Value profile() const override;

  json::Value run_action(const std::function<json::Value()>& action) override EXCLUDES(lock_);
  accounts::AccessGuard& access() const override { return *guard_.load(); }
  accounts::CenterOperator* local_operator() const override;
  center::CenterBridge* center_bridge() const override;
  contract::DeviceTLS& lan_tls() const override;

  bool initialized() const { return bound_view_.load() != nullptr; }
  const std::string& installation_id() const { return installation_id_; }
  // The account session, null while pending.
  FieldBoundSession* bound() const { return bound_view_.load(); }

 private:
  json::Value sign_in(const json::Value& body) REQUIRES(lock_);
  // Builds the account session on the bound profile once; a later login
  // brings its bound profile in when it signs the session in.
  void take_binding(const json::Value& bound_profile) REQUIRES(lock_);
  // Copies what the public view shows of the owner session.
  void remember_owner() REQUIRES(lock_) EXCLUDES(view_lock_);
  // The account session; a pending Center refuses with 401 `refusal`.
  FieldBoundSession& bound_or_refuse(const char* refusal) const;

  center::Center& center_;
  const json::Value field_profile_;
  // The action lock: what the owner's login builds, below, is touched only
  // by account actions, which hold it.
  platform::Mutex lock_;
  PendingGuard pending_guard_;
  std::unique_ptr<field_owner::FieldOwnerSession> field_owner_ GUARDED_BY(lock_);
  const std::filesystem::path field_root_;
  std::string installation_id_;
  identity::WindowsIdentity field_identity_ GUARDED_BY(lock_);
  std::unique_ptr<field_owner::FieldBinding> field_binding_ GUARDED_BY(lock_);
  // The Center's TLS identity while pending, set at the start only; the
  // account session has its own object of the same file.
  std::unique_ptr<contract::DeviceTLS> tls_;
  std::unique_ptr<FieldBoundSession> bound_ GUARDED_BY(lock_);
  // What other threads read of the two above; set once, never cleared.
  std::atomic<FieldBoundSession*> bound_view_{nullptr};
  std::atomic<accounts::AccessGuard*> guard_;

  platform::Mutex view_lock_;
  // Choices, records and wire version.
  json::Value owner_view_ GUARDED_BY(view_lock_);
};

// The Center's session for a non-empty built-in profile: the field session
// for the field-pilot profile ("fieldPilot" true, "commercialAccount" not),
// else the account session.
std::unique_ptr<center::NativeSession> center_session(center::Center& center,
                                                      const json::Value& profile);

}  // namespace zivora::field_center
