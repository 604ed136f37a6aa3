/*
 * Renews table bindings and access grants with the authority when the bound profile uses the
 * second wire version; otherwise calls fall through to CenterSession. Both flows save their
 * request in the account state under "pending", keyed by table row or by grant name, so a later
 * call finds it and resends it. An answer is verified and compared with what it succeeds before
 * anything held is overwritten, and the pending entry goes last or in that same write.
 * refresh_local feeds prepare_renewal into renew, while complete runs update_grant for each held
 * grant before the base completion.
 */
#include "services/center/field_center/field_bound_session.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/json_members.h"
#include "common/sqlite.h"
#include "contract/center_link/table_connection.h"
#include "contract/center_link/upstream.h"
#include "contract/field_owner/field_exchange.h"
#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_accounts/center_operator.h"
#include "services/center/center_service/center.h"

namespace zivora::field_center {
namespace {

using contract::require;
using json::Value;

constexpr const char* kBindingKind = "zivora.table-binding.v1";
constexpr const char* kGrantKind = "zivora.central-access.v1";
constexpr const char* kRenewRoute = "/qa-native/v2/table-bindings/renew";
constexpr const char* kUpdateRoute = "/qa-native/v2/grants/update-tables";
// send_update saves this string in the account state and later compares the saved text with both
// route constants. A saved replacement whose text no longer matched would be treated as a plain
// update.
constexpr const char* kReplaceRoute = "/qa-native/v2/grants/replace-revoked";
constexpr const char* kPairingPrefix = "Centro · ";

// The elements of a list as a set; none for anything but a list.
std::optional<std::set<Value>> as_set(const Value& list) {
  // No list and an empty list stay apart: [] gives an empty set, null gives nullopt. Two nullopts
  // compare equal, so complete() tests the bound tables for a value before it relies on them. As
  // sets, ["b","a","a"] and ["a","b"] are the same tables.
  if (!list.is_array()) return std::nullopt;
  return std::set<Value>(list.begin(), list.end());
}

// The table ids a grant's `table_bindings` name.
std::optional<std::set<Value>> granted_tables(const Value& grant) {
  const Value bindings = json::member_or_null(grant, "table_bindings");
  if (!bindings.is_array()) return std::nullopt;
  std::set<Value> tables;
  for (const Value& entry : bindings) tables.insert(entry.at("table_id"));
  return tables;
}

// The payload of a signed table binding, checked against the authority's
// key and the contract.
Value verified_binding(const Value& envelope, const Value& profile) {
  // The schema check runs on the payload that verify returned, so callers read only fields that
  // were covered by the signature.
  Value binding = contract::verify(envelope, profile.at("authorityPublicKey"), kBindingKind);
  contract::validate("table_binding", binding);
  return binding;
}

// Lookups in the account state default to null, so a missing entry and an empty one both count as
// nothing saved.
bool stored(const Value& value) { return !value.is_null() && !value.empty(); }

}  // namespace

// The lock is borrowed by address and must outlive this session.
FieldBoundSession::FieldBoundSession(center::Center& center, const Value& bound_profile,
                                     platform::Mutex& lock)
    : CenterSession(center, bound_profile, nullptr, &lock) {}

// Only narrows the base's set. With base tables {A, B, C} and a binding listing [A, C, D] the
// result is {A, C}: D is not added, and complete() sees from its absence that a table is still to
// be linked.
std::set<Value> FieldBoundSession::configured_tables() {
  std::set<Value> tables = CenterSession::configured_tables();
  const Value bound = profile();
  if (!field_owner::second_wire_version(bound)) return tables;
  const Value listed = bound.value("tableIds", Value::array());
  std::erase_if(tables, [&](const Value& id) {
    // A tableIds that is not a list leaves no table at all.
    return !listed.is_array() || std::find(listed.begin(), listed.end(), id) == listed.end();
  });
  return tables;
}

// The base handles the first wire version. Otherwise a human is required before either path, so
// resending a saved renewal needs one too. The key holds the row's id, for example
// "demo-binding-t1" for row t1, so each table has at most one renewal pending.
Value FieldBoundSession::refresh_local(const Value& body, const Value& existing) {
  const Value copy = profile();
  if (!field_owner::second_wire_version(copy)) return CenterSession::refresh_local(body, existing);
  require_human();
  const std::string request_key = "demo-binding-" + existing.at("id").get<std::string>();
  Value pending = state().value("pending", Value::object()).value(request_key, Value());
  // A renewal saved earlier goes out again as it is: the table is not asked
  // again and the body is not read.
  if (!stored(pending)) pending = prepare_renewal(body, existing, copy, request_key);
  return renew(pending, existing, copy, request_key);
}

// The order matters: the old binding is verified, the table is paired again, the authority issues
// a challenge, the table proves itself on it, and the authority approves the proof. Only then is
// the renewal built, because it carries the approved mapping revision. A failure before the final
// save leaves nothing pending, and the next call starts again from the pairing.
Value FieldBoundSession::prepare_renewal(const Value& body, const Value& existing,
                                         const Value& copy, const std::string& request_key) {
  const Value old_envelope = existing.at("centralBinding");
  const Value old = verified_binding(old_envelope, copy);
  const Repaired repaired = pair_again(body, existing, old, copy,
                                       {kPairingPrefix, "La instalación local cambió",
                                        "La identidad del equipo no corresponde a la mesa"});
  const Value& transport = repaired.transport;
  const Value& desc = repaired.identity;
  const std::string& token = repaired.token;

  // The challenge names the identity obtained by the new pairing, not the one written in the old
  // binding.
  const Value challenge =
      account("mappings/challenge", Value{{"tableId", existing.at("centralTableId")},
                                          {"installationId", desc.at("installationId")},
                                          {"deviceId", desc.at("deviceId")},
                                          {"deviceKey", desc.at("deviceKey")}});
  const Value proof = pinned_call(transport, "central-map-proof", challenge, token);
  // The loop below copies every field of the proof into the approval. A "payload" from the table
  // would overwrite the authority's challenge payload, so such a proof is refused.
  if (!proof.is_object() || proof.contains("payload"))
    throw std::runtime_error("la prueba de la mesa no es válida");
  Value approval{{"payload", challenge.at("payload")}};
  for (const auto& [field, value] : proof.items()) approval[field] = value;
  const Value approved = account("mappings/approve", approval);

  Value request = mutation(Value{{"scope", copy.at("scope")},
                                 {"binding_id", old.at("binding_id")},
                                 {"mapping_revision", approved.at("revision")}});
  // Names the revision this renewal starts from; renew() accepts the same binding back only with a
  // higher one.
  request["expected_revision"] = old.at("revision");
  // Holds all that renew() needs besides the row and the profile, so a resend needs neither the
  // table nor the request body. The token passes through center.protect before it enters the
  // state, and renew() copies that form into the row unchanged.
  const Value pending{{"request", request},
                      {"oldBinding", old_envelope},
                      {"transport", transport},
                      {"token", center.protect(token, false)},
                      {"expires", repaired.paired.at("expires")}};
  update_state([&](Value& saved) { saved["pending"][request_key] = pending; });
  return pending;
}

// Until the row is written, any refusal or exception leaves both the row and the pending entry as
// they were, so the next refresh_local sends the same request again.
Value FieldBoundSession::renew(const Value& pending, const Value& existing, const Value& copy,
                               const std::string& request_key) {
  // The answer is measured against the binding saved with the request, not the row's current one.
  // It is verified again because it has been read back from the state.
  const Value old = verified_binding(pending.at("oldBinding"), copy);
  // The request key holds only the row's id, so the saved renewal is matched to the present scope
  // and table before it is sent.
  require(contract::json_equal(old.at("scope"), copy.at("scope")) &&
              old.at("table_id") == existing.at("centralTableId"),
          403, "SCOPE_MISMATCH", "La renovación pendiente pertenece a otra mesa");
  const std::optional<authority::OwnerSession> owner = session();
  require(owner.has_value(), 401, "LOGIN_REQUIRED", "Inicia sesión con la cuenta QA autorizada");
  const Value result = client().owner_call("POST", kRenewRoute, pending.at("request"), *owner);
  const Value envelope = result.at("binding");
  const Value renewed = verified_binding(envelope, copy);

  // A renewal may change the revision or the binding id, but not the scope, the table or the
  // device's identity, key and TLS fingerprint.
  bool same_device = true;
  for (const char* key :
       {"scope", "table_id", "installation_id", "device_id", "device_key", "tls_spki_sha256"})
    same_device = same_device && contract::json_equal(renewed.at(key), old.at(key));
  const bool same_id = renewed.at("binding_id") == old.at("binding_id");
  // If the old binding is b1 at revision 4, b1 at revision 5 passes and b1 at revision 4 does not.
  // A binding b2 passes at whatever revision, provided it names b1 as the one it replaced.
  const bool successor =
      same_id ? renewed.at("revision").get<std::int64_t>() > old.at("revision").get<std::int64_t>()
              : json::member_or_null(renewed, "replaced_binding_id") == old.at("binding_id");
  require(same_device && successor, 403, "BINDING_MISMATCH",
          "La renovación no corresponde al mismo equipo de la mesa");

  const Value& transport = pending.at("transport");
  // The new pairing and the binding approved for it go into the row together, so the row never
  // combines one pairing's transport with another's binding.
  Value fields = transport;
  fields["token"] = pending.at("token");
  fields["expires"] = pending.at("expires");
  fields["centralBindingId"] = renewed.at("binding_id");
  fields["centralBinding"] = envelope;
  // The row forgets its cached read, its preparation and its buffered media:
  // they came through the old pairing.
  if (!center.renew_record(existing.at("id").get<std::string>(), fields))
    throw std::runtime_error("la mesa ya no está en el Centro");
  // Erased only after the row is stored. If the work stops between the two, the renewal is sent
  // again instead of being lost.
  update_state([&](Value& saved) { saved["pending"].erase(request_key); });
  invalidate();
  return public_view();
}

Value FieldBoundSession::complete() {
  const Value copy = profile();
  if (field_owner::second_wire_version(copy)) {
    require_human();
    const Value context = account("context");
    const std::optional<std::set<Value>> bound_tables = as_set(copy.at("tableIds"));
    // The tables are compared as sets, so their order does not matter. A difference means the
    // stored binding is behind the account, and grants must not be brought into line with an
    // outdated list.
    require(contract::json_equal(json::member_or_null(context, "scope"), copy.at("scope")) &&
                json::member_or_null(context, "ownerId") == copy.at("ownerId") &&
                as_set(json::member_or_null(context, "tableIds")) == bound_tables,
            409, "DEMO_CONTEXT_CHANGED",
            "Actualiza la conexión de la cuenta para consultar las mesas vigentes");
    // configured_tables() already drops tables outside the binding, so a difference here means a
    // listed table is not linked yet.
    require(bound_tables && configured_tables() == *bound_tables, 409, "TABLES_PENDING",
            "Vincula las mesas vigentes antes de actualizar los permisos");

    std::vector<GrantEntry> entries{{"controlGrant", client(), guard->control()},
                                    {"outputGrant", output_client(), guard->output()}};
    if (operator_) entries.push_back({"operatorGrant", operator_->client(), operator_->access()});
    for (const GrantEntry& entry : entries) {
      // The state is read again for each entry, since updating the previous grant has changed it.
      // Grants not held yet are skipped.
      if (stored(state().value(entry.key, Value()))) update_grant(entry, copy);
    }
  }
  return CenterSession::complete();
}

// Two passes are needed because the first may resend a request saved under an older binding. If
// that request asked for [A] and the binding now lists [A, B], the first pass stores the grant for
// [A] and the second asks for [A, B]. Normally the second pass finds the tables equal and the
// grant admitted, and returns.
void FieldBoundSession::update_grant(const GrantEntry& entry, const Value& copy) {
  const std::string request_key = "demo-tables-" + entry.key;
  for (int pass = 0; pass < 2; ++pass) {
    const Value saved = state();
    const Value old = saved.at(entry.key).at("payload");
    std::optional<Value> request = pending_update(entry, copy, saved, request_key);
    if (!request) return;
    const SentUpdate sent = send_update(entry, copy, request_key, *request, old);
    const Value document = sent.answer.at("grant");
    const Value granted = checked_grant(sent, copy, old, *request);
    // Runs while the state still holds the old grant. If the work stops before the next write, the
    // replacement is sent again, and the row, which already names the new grant, no longer matches
    // and stays as it is.
    if (sent.replaced && entry.key == "operatorGrant") move_operator_grant(granted, old);
    // The new grant, the removal of its request and the removal of its saved route form one
    // change, so a later update cannot inherit the replacement route.
    update_state([&](Value& state) {
      state[entry.key] = document;
      state["pending"].erase(request_key);
      if (state.contains("demoGrantTargets") && state["demoGrantTargets"].is_object())
        state["demoGrantTargets"].erase(request_key);
      else
        state["demoGrantTargets"] = Value::object();
    });
    entry.access.accept(document);
  }
}

std::optional<Value> FieldBoundSession::pending_update(const GrantEntry& entry, const Value& copy,
                                                       const Value& saved,
                                                       const std::string& request_key) {
  const Value old = saved.at(entry.key).at("payload");
  Value request = saved.value("pending", Value::object()).value(request_key, Value());
  // A saved request wins even when its tables are no longer the binding's; the second pass of
  // update_grant makes up the difference.
  if (stored(request)) return request;
  if (granted_tables(old) == as_set(copy.at("tableIds"))) {
    try {
      // Matching tables are not enough: the access must also take the grant. Faults other than the
      // three below go to the caller without a new request being made.
      entry.access.accept(saved.at(entry.key));
      return std::nullopt;
    } catch (const contract::Fault& fault) {
      // Revoked, expired or out of scope: the grant is asked for anew.
      if (fault.code() != "GRANT_REVOKED" && fault.code() != "GRANT_EXPIRED" &&
          fault.code() != "SCOPE_MISMATCH")
        throw;
    }
  }
  // Asks for the binding's whole table list, not for the tables added or removed.
  request = mutation(Value{{"scope", copy.at("scope")},
                           {"grant_id", old.at("grant_id")},
                           {"table_ids", copy.at("tableIds")}});
  request["expected_revision"] = old.at("revision");
  update_state([&](Value& state) { state["pending"][request_key] = request; });
  return request;
}

// Changes the caller's request in place when it turns an update into a replacement. The tables and
// the expected revision stay the same, and checked_grant reads those afterwards.
FieldBoundSession::SentUpdate FieldBoundSession::send_update(const GrantEntry& entry,
                                                             const Value& copy,
                                                             const std::string& request_key,
                                                             Value& request, const Value& old) {
  const std::optional<authority::OwnerSession> owner = session();
  require(owner.has_value(), 401, "LOGIN_REQUIRED", "Inicia sesión con la cuenta QA autorizada");
  // Without a saved route the request is a plain update. Once a replacement has been decided,
  // later calls go straight to its route and a refusal there is passed on.
  const std::string route =
      state().value("demoGrantTargets", Value::object()).value(request_key, kUpdateRoute);
  try {
    return {entry.client.owner_call("POST", route, request, *owner), route == kReplaceRoute};
  } catch (const contract::Fault& fault) {
    if (route != kUpdateRoute ||
        (fault.code() != "SCOPE_MISMATCH" && fault.code() != "GRANT_REVOKED"))
      throw;
  }
  // Only a grant the authority has revoked may be replaced.
  require(revoked_by_authority(entry, copy, old), 403, "GRANT_REPLACEMENT_REQUIRES_REVOCATION",
          "El permiso anterior requiere revisión del propietario");
  // The replacement is another operation than the refused update, so it cannot go out under the
  // same id.
  request["operation_id"] = contract::uid();
  // The new id and the route are saved together before sending, so a resend cannot pair the new id
  // with the update route.
  update_state([&](Value& state) {
    state["pending"][request_key] = request;
    if (!state.contains("demoGrantTargets") || !state["demoGrantTargets"].is_object())
      state["demoGrantTargets"] = Value::object();
    state["demoGrantTargets"][request_key] = kReplaceRoute;
  });
  return {entry.client.owner_call("POST", kReplaceRoute, request, *owner), true};
}

// Asks for a checkpoint first, then looks for the old grant's id among the snapshot's tombstones.
// Without a snapshot the answer is false, and send_update refuses the replacement.
bool FieldBoundSession::revoked_by_authority(const GrantEntry& entry, const Value& copy,
                                             const Value& old) {
  entry.client.checkpoint(copy.at("scope"), entry.access.clock());
  const std::shared_ptr<const Value> snapshot = entry.client.trust().security_snapshot;
  bool revoked = false;
  if (snapshot) {
    for (const Value& tombstone : snapshot->value("tombstones", Value::array()))
      revoked = revoked || json::member_or_null(tombstone, "target_id") == old.at("grant_id");
  }
  return revoked;
}

// With expected revision 7, an update of grant g1 must return g1 at revision 8 or more. A
// replacement must return another id, name g1 as replaced and give a revoked revision of 8 or
// more; the new grant's own revision is not compared.
Value FieldBoundSession::checked_grant(const SentUpdate& sent, const Value& copy, const Value& old,
                                       const Value& request) {
  const Value granted =
      contract::verify(sent.answer.at("grant"), copy.at("authorityPublicKey"), kGrantKind);
  contract::validate("central_grant", granted);
  const std::int64_t expected = request.at("expected_revision").get<std::int64_t>();
  bool successor = false;
  if (sent.replaced) {
    const Value revoked_revision = json::member_or_null(sent.answer, "revoked_revision");
    successor = granted.at("grant_id") != old.at("grant_id") &&
                json::member_or_null(sent.answer, "replaced_grant_id") == old.at("grant_id") &&
                revoked_revision.is_number_integer() &&
                revoked_revision.get<std::int64_t>() > expected;
  } else {
    successor = granted.at("grant_id") == old.at("grant_id") &&
                granted.at("revision").get<std::int64_t>() > expected;
  }
  bool same_grant = successor;
  for (const char* key : {"scope", "subject", "purpose", "output_id", "permissions"})
    same_grant = same_grant && contract::json_equal(granted.at(key), old.at(key));
  // Compared with the tables of the request, not of the profile, because a resent request may
  // carry an older list.
  require(same_grant && granted_tables(granted) == as_set(request.at("table_ids")), 403,
          "GRANT_MISMATCH", "La actualización de permisos no corresponde a este Centro");
  return granted;
}

// Reached only for the "operatorGrant" entry, which complete() adds only when operator_ is set, so
// the pointer needs no test here.
void FieldBoundSession::move_operator_grant(const Value& granted, const Value& old) {
  // Only the row that still names this user and the revoked grant moves.
  operator_->db([&](sqlite::Connection& connection) {
    connection.execute(
        "UPDATE operator_profile SET grant_id=? WHERE id=? AND grant_id=? AND user_id=?",
        granted.at("grant_id").get<std::string>(), operator_->device(),
        old.at("grant_id").get<std::string>(),
        granted.at("subject").at("user_id").get<std::string>());
  });
  operator_->invalidate();
}

}  // namespace zivora::field_center
