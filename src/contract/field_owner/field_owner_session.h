#pragma once
// The owner's account session of the first wire version: sign-in at the
// account platform, the owner's pilot records for this deployment, the field
// service's short authorization of this computer, and the device request
// that the installation's device identity signs.
//
// The password serves the login request alone; the platform's cookie and
// CSRF value live in this object only and go to the platform only. Nothing
// is written to disk. The session takes no lock: calls must not overlap.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "contract/field_owner/field_exchange.h"
#include "contract/identity/windows_identity.h"

namespace zivora::field_owner {

// Carries one request; `exchange` unless a test or the Center puts another.
using Transport = std::function<ExchangeReply(
    const json::Value& profile, const std::string& service, const std::string& route,
    const json::Value& body, const Credentials& credentials)>;

class FieldOwnerSession {
 public:
  explicit FieldOwnerSession(const json::Value& profile);
  virtual ~FieldOwnerSession() = default;
  FieldOwnerSession(const FieldOwnerSession&) = delete;
  FieldOwnerSession& operator=(const FieldOwnerSession&) = delete;

  // Signed out: no actor, cookie, CSRF value, field authorization or pilots.
  virtual void logout();
  // One request through `transport` with this session's profile.
  virtual ExchangeReply _post(const std::string& service, const std::string& route,
                              const json::Value& body, const Credentials& auth = {});
  // The signed-in actor {"id", "email", "name"}.
  virtual json::Value login(const std::string& email, const std::string& password);
  // The owner's pilot records, checked and kept.
  virtual json::Value owner_context();
  // {"actorId", "expiresAt"} of the field service's authorization.
  json::Value authorize_field(const std::string& pilot_id, const std::string& installation_id,
                              const std::string& machine_key_id);
  // {"request", "proof"}: a fresh request signed by `identity`.
  virtual json::Value device_request(const std::string& pilot_id,
                                     const std::string& installation_id,
                                     const identity::WindowsIdentity& identity);

  const json::Value& profile() const { return profile_; }
  const std::optional<json::Value>& actor() const { return actor_; }
  const std::optional<std::string>& cookie() const { return cookie_; }
  const std::optional<std::string>& csrf() const { return csrf_; }
  const std::optional<json::Value>& field() const { return field_; }
  const std::vector<json::Value>& pilots() const { return pilots_; }

  Transport transport;
  // Unix seconds with fraction.
  std::function<double()> clock;

 protected:
  // The signed request of the first version, with every check; the second
  // version extends its record.
  json::Value signed_request(const std::string& pilot_id, const std::string& installation_id,
                             const identity::WindowsIdentity& identity,
                             const json::Value& extra = json::Value::object());
  static bool same_folded(const std::string& a, const std::string& b);
  static std::string trimmed(const std::string& text);
  // Refuses an address or password that no account could have.
  static void require_login_input(const std::string& email, const std::string& password);
  const json::Value* pilot(const std::string& pilot_id) const;

  json::Value profile_;
  std::optional<json::Value> actor_;
  std::optional<std::string> cookie_;
  std::optional<std::string> csrf_;
  std::optional<json::Value> field_;
  std::vector<json::Value> pilots_;
};

// Whether `text` in full is 20 to 2048 characters of A-Z, a-z, 0-9, "_", "-".
bool _token_form(const json::Value& text);

}  // namespace zivora::field_owner
