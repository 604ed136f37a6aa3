#pragma once
// The owner's sign-in that a Center and a table both run: the owner session
// of the wire version asked, the login (or the signed-in owner again when
// only the business is chosen), the business record, and the field
// service's bootstrap document for this computer. Each caller keeps its own
// state around these steps through the hooks.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "contract/field_owner/field_owner_session.h"

namespace zivora::field_owner {

inline constexpr const char* kChooseWireVersion = "Elige el tipo de conexión de la cuenta";
inline constexpr const char* kChooseProtection = "Confirma la clave sin TPM o utiliza TPM";

// The wire version a sign-in asks for: 1 when it names none; nothing for
// any value but the integers 1 and 2.
std::optional<int> requested_wire_version(const json::Value& body);

// The key protection a sign-in asks for: "tpm" when it names none; nothing
// for "windows" without the owner's consent, or for any other value.
std::optional<std::string> requested_protection(const json::Value& body);

// What a caller does around the shared steps; an empty hook does nothing.
struct OwnerLoginHooks {
  // Whether an owner already signed in may choose the business without
  // giving the password again.
  bool may_reuse = true;
  // After the owner session was replaced by one of another wire version.
  std::function<void()> replaced;
  // Before a new login signs the owner out.
  std::function<void()> before_login;
  // After the owner's login or business records changed.
  std::function<void()> owner_changed;
};

// Makes `owner` a session of `wire_version` with the same transport and
// clock, signing the old one out. Whether it was replaced.
bool use_wire_version(std::unique_ptr<FieldOwnerSession>& owner, const json::Value& profile,
                      int wire_version);

// Signs the owner in as `body` asks ("email", "password", "pilotId") and
// gives the business record chosen; nothing while the account holds several
// businesses and `body` chooses none. Throws FieldSessionError when the
// account holds no business that `body` may choose.
std::optional<json::Value> sign_in_owner(std::unique_ptr<FieldOwnerSession>& owner,
                                         const json::Value& profile, int wire_version,
                                         const json::Value& body, const OwnerLoginHooks& hooks);

// This computer's signed device request and the field service's bootstrap
// document that answers it.
struct FieldBootstrap {
  json::Value device;
  json::Value document;
};

// Authorizes the field service for `pilot_id` and this computer's key, and
// asks it for the bootstrap document: as a `purpose` ("center" or "table",
// with the table chosen) in the second wire version.
FieldBootstrap request_bootstrap(FieldOwnerSession& owner, int wire_version,
                                 const std::string& pilot_id, const std::string& installation_id,
                                 const std::string& key_id,
                                 const identity::WindowsIdentity& identity,
                                 const std::optional<std::string>& table_id,
                                 const std::string& purpose);

}  // namespace zivora::field_owner
