#pragma once
// The check of the owner-binding document that the field service signs for
// an installation: whether it may be accepted, judged at a time the caller
// gives, against the approved keys, origins and profile of this build, the
// device request that asked for it, the owner's account and, for a renewal,
// the binding held so far. Pure: no file, no connection, no clock.
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "platform/errors.h"

namespace zivora::field_owner {

// A refused or unverifiable owner binding; the message is the user's.
class BootstrapError : public InvalidValue {
 public:
  explicit BootstrapError(const std::string& message) : InvalidValue(message) {}
};

// The payload members every first-version document carries.
const std::set<std::string>& FIELDS();

struct BootstrapCheck {
  const json::Value& approved;  // FieldBinding::approved()
  const json::Value& request;   // the pending device request
  const std::string& actor_id;
  double now;
  // The held binding's payload with "keyId" of its document; none or an
  // empty object when nothing is held.
  const json::Value* floor = nullptr;
};

// The first version ("schema" 1): a copy of the payload, or BootstrapError
// "Se rechazó la vinculación de prueba del negocio" (a rule does not hold)
// or "No se pudo verificar la vinculación de prueba del negocio" (anything
// else: unknown key, bad signature, missing member, undecodable text).
json::Value verify_bootstrap(const json::Value& document, const BootstrapCheck& check);

// The second version ("schema" 2): the first version's rules, with the
// table list of a second-version request in place of the single table: a
// non-empty "tables" of distinct identifiers whose list is "tableIds", the
// request's "pilotId", "purpose" and "selectedTableId" (a "table" request
// binds exactly that table); a renewal keeps key, owner and scope and does
// not go back in revision or epoch.
json::Value verify_bootstrap_v2(const json::Value& document, const BootstrapCheck& check);

}  // namespace zivora::field_owner
