// The stand-in's owner account and the enrolments made under it: the QA
// account login and context, the owner's approval of an operator device, the
// pairing that an operator device redeems for its operator grant, the
// recovery of an operation whose answer was lost, and the registration of a
// table's signed binding.
//
// By default the QA e-mail logs in with any password and its context names
// the QA scope. Tests move it through the control route "/state":
// "account_email", "account_scope", "account_user", "candidate" (members
// laid over the candidate answer), "candidate_expires_in",
// "pairing_expires_in", "operator_grant_user", "operator_grant_life",
// "recover" (the answer of any recovery), "binding_changes" (members laid
// over a binding payload), "binding_life", and the context's "account_owner"
// (its ownerId; the session's user by default) and "account_tables" (its
// tableIds; none by default). A field owner's session acts by default for the
// business, owner and tables it signed in to.
#include <string>

#include "common/random.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema_check.h"
#include "platform/ascii_text.h"
#include "support/central/standin_desk.h"

namespace zivora::testing::central {

namespace {

using contract::require;
using json::Value;

// Deep equality: members in any order, as the contract compares records.
bool same(const Value& a, const Value& b) { return contract::json_equal(a, b); }

// Answers the account's POST routes from the shared desk. The handlers that need a proof parse the
// body and call prove() before they take the desk's mutex; sessions, ledgers and control state are
// then used under that lock.
class AccountRoutes : public RouteFamily {
 public:
  explicit AccountRoutes(Desk& desk) : desk_(desk) {}

  // An empty result means that the request is not one of these routes, either by its method or by
  // its path.
  std::optional<Value> route(const http::Request& request, const std::string& path) override {
    if (request.method() != "POST") return std::nullopt;
    if (path == "/qa/login") return login(request);
    if (path == "/qa/context") return context(request);
    const std::string prefix(contract::PREFIX);
    // The slash is part of the test, so a path that merely begins with the same letters does not
    // match. `target` keeps its leading slash, and the handlers pass it on to prove() in that
    // form.
    if (path.rfind(prefix + "/", 0) != 0) return std::nullopt;
    const std::string target = path.substr(prefix.size());
    if (target == "/qa-native/v1/operator-candidates/self") return candidate(request, target);
    if (target == "/pairings") return pairing(request, target);
    if (target == "/pairings/redeem") return redeem(request, target);
    if (target == "/operations/recover") return recover(request, target);
    if (target == "/table-bindings") return table_binding(request, target);
    return std::nullopt;
  }

 private:
  // The reference leads into the shared desk, so callers must hold the mutex. This includes
  // replay(), remember() and table_references(), which take no lock themselves.
  Value& ledger(const char* name) { return ledger_entry(desk_, name); }

  Value login(const http::Request& request) {
    const Value body = contract::parse(request.body());
    std::lock_guard lock(desk_.mutex);
    const std::string expected = desk_.state.value("account_email", "dueno@qa.korvane.test");
    // The order of the conditions matters: the type checks come first, so a body without a textual
    // e-mail is refused with 401 instead of throwing on access. Letter case is ignored in the
    // comparison, while the session keeps the address as it was typed.
    require(body.is_object() && body.value("email", Value()).is_string() &&
                ascii_lower(body.at("email").get<std::string>()) == ascii_lower(expected),
            401, "UNAUTHENTICATED", "Credenciales inválidas");
    const std::string token = random_token(32);
    const std::string csrf = random_token(32);
    ledger("sessions")[token] = {{"csrf", csrf},
                                 {"email", body.at("email")},
                                 {"user_id", desk_.state.value("account_user", "qa-user-dueno")}};
    return {{"token", token}, {"csrf", csrf}};
  }

  // The owner's current account: what the control state names, else what
  // the session records of its owner.
  Value context(const http::Request& request) {
    std::lock_guard lock(desk_.mutex);
    const Value session = bearer_session(desk_, request);
    // A session made by login() records neither ownerId nor tableIds, so without control state it
    // answers with its user id and an empty list. Defaults are evaluated even when they are not
    // used, so every session needs a user_id.
    return {{"scope", account_scope(desk_, session)},
            {"user_id", session.at("user_id")},
            {"email", session.at("email")},
            {"ownerId",
             desk_.state.value("account_owner", session.value("ownerId", session.at("user_id")))},
            {"tableIds",
             desk_.state.value("account_tables", session.value("tableIds", Value::array()))}};
  }

  // The answer given earlier to the same operation, if any.
  std::optional<Value> replay(const Value& body) {
    // Answers are found by operation id alone and share one ledger across the routes, so an id
    // must not be reused for a different operation.
    const Value id = body.value("operation_id", Value());
    if (!id.is_string()) return std::nullopt;
    const Value& answers = ledger("answers");
    const auto found = answers.find(id.get<std::string>());
    if (found == answers.end()) return std::nullopt;
    return *found;
  }

  // Needs a textual operation_id in the body. The answer is stored as given, so a repeat gets the
  // same codes, times and signatures even if the control state has changed since.
  Value remember(const Value& body, Value answer) {
    ledger("answers")[body.at("operation_id").get<std::string>()] = answer;
    return answer;
  }

  Value candidate(const http::Request& request, const std::string& target) {
    const Value body = contract::parse(request.body());
    const Value key = body.value("requester_key", Value());
    require(key.is_object(), 422, "INVALID_ARGUMENT", "requester_key requerido");
    // The key from the body goes along with the request because the device may not be on the desk
    // yet; it is entered further down.
    const Value proof = desk_.prove(request, target, &key);
    std::lock_guard lock(desk_.mutex);
    const Value session = owner_session(desk_, request);
    // The device that signed must be the one named in the body, and the scope must be that of the
    // owner's session. An approval therefore cannot be obtained for another device or account.
    require(proof.at("issuer") == body.value("device_id", Value()) &&
                same(body.value("scope", Value()), account_scope(desk_, session)),
            403, "SCOPE_MISMATCH", "Candidato ajeno a la cuenta");
    // A repeat is answered only after the proof and the scope check, so it has to pass both again.
    if (auto answer = replay(body)) return *answer;
    const std::string device = body.at("device_id").get<std::string>();
    // A known device keeps its stored key and scope; asking again does not replace them.
    if (!desk_.devices.contains(device)) {
      desk_.devices[device] = {{"device_id", device},
                               {"public", key},
                               {"scope", account_scope(desk_, session)},
                               {"audience", device}};
    }
    const double now = desk_.now();
    Value answer = {
        {"status", "approved"},
        {"device_id", device},
        {"requester_key_id", key.at("key_id")},
        {"candidate_user_id", session.at("user_id")},
        {"expires_at", std::int64_t(now + desk_.state.value("candidate_expires_in", 600))},
        {"revision", 1}};
    // The test's members are laid over before the answer is remembered, so a repeat returns the
    // altered answer too.
    return remember(body, merged(std::move(answer), desk_.state.value("candidate", Value())));
  }

  Value pairing(const http::Request& request, const std::string& target) {
    const Value body = contract::parse(request.body());
    desk_.prove(request, target, nullptr);
    std::lock_guard lock(desk_.mutex);
    const Value session = owner_session(desk_, request);
    require(same(body.value("scope", Value()), account_scope(desk_, session)), 403,
            "SCOPE_MISMATCH", "Emparejamiento ajeno a la cuenta");
    if (auto answer = replay(body)) return *answer;
    const std::string id = "pairing-" + contract::uid();
    const std::string code = random_digits(8);
    const auto expires = std::int64_t(desk_.now() + desk_.state.value("pairing_expires_in", 600));
    // The whole request is kept as the record. redeem() takes the scope, key, permissions and
    // tables from it, so the owner's request decides what is granted, not the device that redeems.
    ledger("pairings")[id] = {{"code", code},
                              {"record", body},
                              {"expires_at", expires},
                              {"user_id", session.at("user_id")}};
    return remember(body, {{"pairing_id", id}, {"pairing_code", code}, {"expires_at", expires}});
  }

  // The grant references of the tables bound under `table_ids`.
  Value table_references(const Value& table_ids) {
    // Tables without a binding are left out silently: of two requested tables with only one bound,
    // the grant gets one reference.
    Value references = Value::array();
    const Value& bindings = ledger("bindings");
    for (const Value& table : table_ids) {
      if (!table.is_string() || !bindings.contains(table.get<std::string>())) continue;
      references.push_back(table_reference(table, bindings.at(table.get<std::string>())));
    }
    return references;
  }

  Value redeem(const http::Request& request, const std::string& target) {
    const Value body = contract::parse(request.body());
    const Value proof = desk_.prove(request, target, nullptr);
    std::lock_guard lock(desk_.mutex);
    // The repeat has to be looked up before the pairing. A successful redemption erases the
    // pairing, so a device that lost the answer would otherwise get a 404 when asking again. No
    // owner session is needed here; the pairing itself carries the account's user.
    if (auto answer = replay(body)) return *answer;
    Value& pairings = ledger("pairings");
    const std::string id = body.value("pairing_id", std::string());
    require(pairings.contains(id), 404, "NOT_FOUND", "Emparejamiento desconocido");
    // This is a copy on purpose: `record` refers into it and is still used after the ledger's
    // entry has been erased.
    const Value pairing = pairings.at(id);
    const Value& record = pairing.at("record");
    const double now = desk_.now();
    // Code, expiry, device and key must all match, and any mismatch gives the same 403. The
    // pairing survives a refused attempt, so the right code still works until it expires; at the
    // very second of expiry it no longer does.
    require(pairing.at("code") == body.value("pairing_code", Value()) &&
                now < pairing.at("expires_at").get<double>() &&
                same(record.at("device_id"), body.value("device_id", Value())) &&
                same(proof.at("issuer"), record.at("device_id")) &&
                record.at("requester_key").at("key_id") == body.value("requester_key_id", Value()),
            403, "PAIRING_REFUSED", "Código de emparejamiento inválido");
    // A pairing can be redeemed once.
    pairings.erase(id);

    const Value scope = record.at("scope");
    const std::string grant_id = "grant-operator-" + contract::uid();
    // Times are cut to whole seconds and validity starts a second early, so a reader whose clock
    // is slightly behind can accept the grant at once. At 1000.7 with the default life, not_before
    // is 999 and expires_at is 4600. The user is the one who made the pairing unless the control
    // state names another.
    const Value payload = {
        {"kind", "zivora.central-access.v1"},
        {"grant_id", grant_id},
        {"revision", 1},
        {"scope", scope},
        {"issued_at", std::int64_t(now) - 1},
        {"not_before", std::int64_t(now) - 1},
        {"expires_at", std::int64_t(now + desk_.state.value("operator_grant_life", 3600))},
        {"security_epoch", desk_.state.value("security_epoch", 1)},
        {"center_epoch", desk_.state.value("center_epoch", 1)},
        {"subject",
         {{"principal_type", "operator"},
          {"user_id", desk_.state.value("operator_grant_user", pairing.at("user_id"))},
          {"device_id", record.at("device_id")},
          {"key", record.at("requester_key")}}},
        {"purpose", "operator"},
        {"output_id", nullptr},
        {"audience", Value::array({"zivora-center:" + scope.at("center_id").get<std::string>()})},
        {"permissions", record.at("permissions")},
        {"table_bindings", table_references(record.at("table_ids"))},
        {"delegation",
         {{"center_key_id", record.at("requester_key").at("key_id")},
          {"allowed_audiences", Value::array()}}}};
    const Value grant = desk_.key.sign(payload);
    Value& active = desk_.state["active_grant_revisions"];
    // The first grant may find no list in the state, so one is started here.
    if (!active.is_array()) active = Value::array();
    active.push_back({{"grant_id", grant_id}, {"revision", 1}});
    // The snapshot advances after the list has changed, so the state already names the new grant
    // by then.
    advance_snapshot(desk_.state);
    const std::string operation = body.at("operation_id").get<std::string>();
    // This entry is what recover() looks up. In this class only a redemption leaves one, so the
    // other operations are found here only through the control state's `recover`.
    ledger("operations")[operation] = {{"status", "active"}, {"usable_credential", grant}};
    return remember(body, {{"grant", grant}});
  }

  Value recover(const http::Request& request, const std::string& target) {
    const Value body = contract::parse(request.body());
    desk_.prove(request, target, nullptr);
    std::lock_guard lock(desk_.mutex);
    // The control state's answer comes before the lookup, so it is given even for an unknown
    // operation. The proof is still required.
    if (desk_.state.contains("recover")) return desk_.state.at("recover");
    const Value& operations = ledger("operations");
    // This is the id of the lost operation, not the one of the recovery request itself. A missing
    // or non-textual id ends in the same 404 as an unknown one.
    const Value id = body.value("target_operation_id", Value());
    require(id.is_string() && operations.contains(id.get<std::string>()), 404,
            "OPERATION_NOT_FOUND", "Operación desconocida");
    return operations.at(id.get<std::string>());
  }

  Value table_binding(const http::Request& request, const std::string& target) {
    const Value body = contract::parse(request.body());
    const Value key = body.value("device_key", Value());
    require(key.is_object(), 422, "INVALID_ARGUMENT", "device_key requerido");
    const Value proof = desk_.prove(request, target, &key);
    std::lock_guard lock(desk_.mutex);
    const Value session = owner_session(desk_, request);
    // Besides the device and the scope, the key that signed must be the key being bound, so a
    // table can only register a key it holds.
    require(proof.at("issuer") == body.value("device_id", Value()) &&
                proof.at("key_id") == key.at("key_id") &&
                same(body.value("scope", Value()), account_scope(desk_, session)),
            403, "SCOPE_MISMATCH", "Vínculo ajeno a la cuenta");
    if (auto answer = replay(body)) return *answer;
    const std::string table = body.at("table_id").get<std::string>();
    // Indexing creates a null entry for a table seen for the first time, which the is_object()
    // test below recognises.
    Value& bound = ledger("bindings")[table];
    // The same table device keeps its binding at a new revision.
    if (!bound.is_object() || !same(bound.at("device_id"), body.at("device_id"))) {
      bound = {{"binding_id", "binding-" + contract::uid()}, {"revision", 0}};
    }
    // A new binding starts at 0 and so goes out as revision 1. If device A registers twice it gets
    // revisions 1 and 2 of one binding; if device B then takes the table, it gets a new binding id
    // at revision 1.
    bound["revision"] = bound.at("revision").get<std::int64_t>() + 1;
    bound["installation_id"] = body.at("installation_id");
    bound["device_id"] = body.at("device_id");

    const double now = desk_.now();
    const Value scope = body.at("scope");
    Value payload = {
        {"kind", "zivora.table-binding.v1"},
        {"binding_id", bound.at("binding_id")},
        {"revision", bound.at("revision")},
        {"status", "active"},
        {"scope", scope},
        {"audience",
         Value::array({"zivora-center:" + scope.at("center_id").get<std::string>(),
                       "zivora-mini:" + body.at("installation_id").get<std::string>()})},
        {"table_id", table},
        {"installation_id", body.at("installation_id")},
        {"device_id", body.at("device_id")},
        {"device_key", key},
        {"tls_spki_sha256", body.at("tls_spki_sha256")},
        {"not_before", std::int64_t(now) - 1},
        {"expires_at", std::int64_t(now + desk_.state.value("binding_life", 86400))}};
    // The changes go in before signing, so the signature covers them. They reach the payload
    // alone: the ledger and the revision list keep the real id and revision.
    payload = merged(std::move(payload), desk_.state.value("binding_changes", Value()));

    Value& revisions = desk_.state["binding_revisions"];
    if (!revisions.is_array()) revisions = Value::array();
    // The list is rebuilt without this binding's earlier entry, so its id appears once, with the
    // latest revision. Entries of other bindings stay, including the one the table had with a
    // previous device.
    Value kept = Value::array();
    for (const Value& entry : revisions) {
      if (entry.at("binding_id") != bound.at("binding_id")) kept.push_back(entry);
    }
    kept.push_back({{"binding_id", bound.at("binding_id")}, {"revision", bound.at("revision")}});
    revisions = std::move(kept);
    advance_snapshot(desk_.state);
    const Value binding = desk_.key.sign(payload);
    // From now on the table's own boot checkpoints answer with its binding.
    Value& device = desk_.devices[body.at("device_id").get<std::string>()];
    // Unlike in candidate(), a known device is updated here: its key, scope and audience are
    // replaced by those of the binding.
    if (!device.is_object()) device = Value::object();
    device["device_id"] = body.at("device_id");
    device["public"] = key;
    device["scope"] = scope;
    device["audience"] = "zivora-mini:" + body.at("installation_id").get<std::string>();
    device["binding"] = binding;
    return remember(body, {{"binding", binding}});
  }

  // Held by reference, so the desk must outlive this object.
  Desk& desk_;
};

}  // namespace

std::unique_ptr<RouteFamily> account_routes(Desk& desk) {
  return std::make_unique<AccountRoutes>(desk);
}

}  // namespace zivora::testing::central
