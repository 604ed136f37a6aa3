// The stand-in's side of a field Center bound under its owner: the renewal
// of a table's central binding, and the update of a Center's grant to the
// binding's tables or its replacement once the authority revoked it. Each
// route checks the device proof and the owner session, and answers the same
// operation id with the same answer.
//
// By default a renewal keeps the binding id at the next revision; an update
// raises the grant's revision; a replacement issues a new grant for a
// revoked one (named by a tombstone of the state), with
// "replaced_grant_id" and "revoked_revision" (the old revision plus one).
// Tests move them through the control route "/state": "renewal"
// ({"new_id": true} renews under a new id with "replaced_binding_id";
// "replaces": false, "revision_step": 0 and "changes" (members laid over the
// payload) alter the binding sent), "grant_refusal" (a code the update
// route answers instead: "GRANT_REVOKED", "SCOPE_MISMATCH"…),
// "grant_changes" (members laid over the grant sent), "replacement_changes"
// (members laid over the replacement's answer) and "tombstones". What a
// control alters is sent, also for an operation sent again, but neither
// recorded nor remembered: without the control, the same operation gets
// what took effect. A lost answer is the
// stand-in's "lose".
#include <optional>
#include <string>

#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema_check.h"
#include "support/central/standin_desk.h"

namespace zivora::testing::central {

namespace {

using contract::require;
using json::Value;

class FieldCenterRoutes : public RouteFamily {
 public:
  explicit FieldCenterRoutes(Desk& desk) : desk_(desk) {}

  std::optional<Value> route(const http::Request& request, const std::string& path) override {
    if (request.method() != "POST") return std::nullopt;
    const std::string prefix(contract::PREFIX);
    if (path.rfind(prefix + "/", 0) != 0) return std::nullopt;
    const std::string target = path.substr(prefix.size());
    if (target == "/qa-native/v2/table-bindings/renew") return renew(request, target);
    if (target == "/qa-native/v2/grants/update-tables") return grant(request, target, false);
    if (target == "/qa-native/v2/grants/replace-revoked") return grant(request, target, true);
    return std::nullopt;
  }

 private:
  Value& ledger(const char* name) { return ledger_entry(desk_, name); }

  // The owner's and the body's checks, once the proof passed; the answer
  // already given to the same operation, if any. Call with the mutex held.
  std::optional<Value> admitted(const http::Request& request, const Value& body) {
    const Value session = owner_session(desk_, request);
    require(body.is_object() && body.value("operation_id", Value()).is_string() &&
                body.value("expected_revision", Value()).is_number_integer(),
            422, "INVALID_ARGUMENT", "Operación inválida");
    require(contract::json_equal(body.value("scope", Value()), account_scope(desk_, session)), 403,
            "SCOPE_MISMATCH", "Operación ajena a la cuenta");
    const Value& answers = ledger("answers");
    const std::string id = body.at("operation_id").get<std::string>();
    if (answers.contains(id)) return answers.at(id);
    return std::nullopt;
  }

  void remember(const Value& body, const Value& answer) {
    ledger("answers")[body.at("operation_id").get<std::string>()] = answer;
  }

  Value renew(const http::Request& request, const std::string& target) {
    const Value body = contract::parse(request.body());
    desk_.prove(request, target, nullptr);
    std::lock_guard lock(desk_.mutex);
    const Value control = desk_.state.value("renewal", Value::object());
    if (const std::optional<Value> earlier = admitted(request, body))
      return altered_binding(*earlier, control);
    require(body.value("mapping_revision", Value()).is_number_integer(), 422, "INVALID_ARGUMENT",
            "Revisión de asignación requerida");
    Value& bindings = ledger("bindings");
    std::string table;
    for (const auto& [id, bound] : bindings.items()) {
      if (bound.at("binding_id") == body.value("binding_id", Value())) table = id;
    }
    require(!table.empty(), 404, "NOT_FOUND", "Vínculo desconocido");
    Value& bound = bindings.at(table);
    require(bound.at("revision") == body.at("expected_revision"), 409, "REVISION_CONFLICT",
            "El vínculo cambió");
    Value& device = desk_.devices.at(bound.at("device_id").get<std::string>());
    const Value old = device.at("binding").at("payload");

    const double now = desk_.now();
    Value payload = old;
    payload.erase("replaced_binding_id");
    payload["revision"] = old.at("revision").get<std::int64_t>() + 1;
    payload["not_before"] = std::int64_t(now) - 1;
    payload["expires_at"] = std::int64_t(now + desk_.state.value("binding_life", 86400));
    if (control.value("new_id", false)) {
      payload["binding_id"] = "binding-" + contract::uid();
      payload["replaced_binding_id"] = old.at("binding_id");
    }

    Value revisions = Value::array();
    for (const Value& entry : desk_.state.value("binding_revisions", Value::array())) {
      if (entry.at("binding_id") != old.at("binding_id")) revisions.push_back(entry);
    }
    revisions.push_back(
        {{"binding_id", payload.at("binding_id")}, {"revision", payload.at("revision")}});
    desk_.state["binding_revisions"] = std::move(revisions);
    advance_snapshot(desk_.state);
    bound["binding_id"] = payload.at("binding_id");
    bound["revision"] = payload.at("revision");
    const Value binding = desk_.key.sign(payload);
    device["binding"] = binding;
    const Value answer = {{"binding", binding}};
    remember(body, answer);
    return altered_binding(answer, control);
  }

  // The renewal as the controls have it sent: they alter only what goes
  // out, so the same operation sent again without them gets what took
  // effect.
  Value altered_binding(const Value& answer, const Value& control) const {
    if (!control.is_object() || control.empty()) return answer;
    Value sent = answer.at("binding").at("payload");
    if (!control.value("replaces", true)) sent.erase("replaced_binding_id");
    sent["revision"] =
        sent.at("revision").get<std::int64_t>() - 1 + control.value("revision_step", 1);
    sent = merged(std::move(sent), control.value("changes", Value()));
    return {{"binding", desk_.key.sign(sent)}};
  }

  // The grant with that id as last issued, from any route.
  std::optional<Value> issued(const Value& grant_id) {
    const Value& mine = ledger("grants");
    if (grant_id.is_string() && mine.contains(grant_id.get<std::string>()))
      return mine.at(grant_id.get<std::string>()).at("payload");
    for (const auto& [id, operation] : ledger("operations").items()) {
      const Value credential = operation.value("usable_credential", Value());
      if (credential.is_object() && credential.at("payload").at("grant_id") == grant_id)
        return credential.at("payload");
    }
    return std::nullopt;
  }

  bool tombstoned(const Value& grant_id) const {
    for (const Value& tombstone : desk_.state.value("tombstones", Value::array())) {
      if (tombstone.value("target_id", Value()) == grant_id) return true;
    }
    return false;
  }

  // The grant references of `table_ids`, every one bound at the authority.
  Value table_references(const Value& table_ids) {
    require(table_ids.is_array(), 422, "INVALID_ARGUMENT", "table_ids requerido");
    Value references = Value::array();
    const Value& bindings = ledger("bindings");
    for (const Value& table : table_ids) {
      require(table.is_string() && bindings.contains(table.get<std::string>()), 409,
              "TABLE_NOT_BOUND", "Mesa sin vínculo central");
      references.push_back(table_reference(table, bindings.at(table.get<std::string>())));
    }
    return references;
  }

  Value grant(const http::Request& request, const std::string& target, bool replacement) {
    const Value body = contract::parse(request.body());
    const Value proof = desk_.prove(request, target, nullptr);
    std::lock_guard lock(desk_.mutex);
    if (const std::optional<Value> earlier = admitted(request, body))
      return altered_grant(*earlier, replacement);
    const std::string refusal = desk_.state.value("grant_refusal", std::string());
    if (!replacement && !refusal.empty()) {
      throw contract::Fault(refusal == "SCOPE_MISMATCH" ? 403 : 409, refusal,
                            "Actualización rechazada");
    }
    const Value grant_id = body.value("grant_id", Value());
    const std::optional<Value> old = issued(grant_id);
    require(old.has_value(), 404, "NOT_FOUND", "Permiso desconocido");
    require(proof.at("issuer") == old->at("subject").at("device_id"), 403, "FORBIDDEN",
            "El permiso pertenece a otro equipo");
    require(replacement == tombstoned(grant_id), 409, replacement ? "NOT_REVOKED" : "GRANT_REVOKED",
            replacement ? "El permiso sigue vigente" : "Permiso revocado");
    require(old->at("revision") == body.at("expected_revision"), 409, "REVISION_CONFLICT",
            "El permiso cambió");

    const double now = desk_.now();
    Value payload = *old;
    payload["revision"] = replacement ? 1 : old->at("revision").get<std::int64_t>() + 1;
    if (replacement) {
      payload["grant_id"] =
          "grant-" + old->at("purpose").get<std::string>() + "-" + contract::uid();
    }
    payload["issued_at"] = std::int64_t(now) - 1;
    payload["not_before"] = std::int64_t(now) - 1;
    payload["expires_at"] = std::int64_t(now + desk_.state.value("center_grant_life", 3600));
    payload["table_bindings"] = table_references(body.value("table_ids", Value()));

    Value active = Value::array();
    for (const Value& entry : desk_.state.value("active_grant_revisions", Value::array())) {
      if (entry.at("grant_id") != grant_id) active.push_back(entry);
    }
    active.push_back({{"grant_id", payload.at("grant_id")}, {"revision", payload.at("revision")}});
    desk_.state["active_grant_revisions"] = std::move(active);
    advance_snapshot(desk_.state);
    const Value document = desk_.key.sign(payload);
    ledger("grants")[payload.at("grant_id").get<std::string>()] = document;
    Value answer = {{"grant", document}};
    if (replacement) {
      answer["replaced_grant_id"] = grant_id;
      answer["revoked_revision"] = old->at("revision").get<std::int64_t>() + 1;
    }
    remember(body, answer);
    return altered_grant(answer, replacement);
  }

  // The answer as the controls have it sent, as for a renewal.
  Value altered_grant(Value answer, bool replacement) const {
    const Value changes = desk_.state.value("grant_changes", Value());
    if (changes.is_object() && !changes.empty())
      answer["grant"] = desk_.key.sign(merged(answer.at("grant").at("payload"), changes));
    if (replacement)
      answer = merged(std::move(answer), desk_.state.value("replacement_changes", Value()));
    return answer;
  }

  Desk& desk_;
};

}  // namespace

std::unique_ptr<RouteFamily> field_center_routes(Desk& desk) {
  return std::make_unique<FieldCenterRoutes>(desk);
}

}  // namespace zivora::testing::central
