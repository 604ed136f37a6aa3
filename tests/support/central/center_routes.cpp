// The stand-in's side of a venue Center joining the account: the owner's
// mapping of a table PC to one of the account's logical tables (a signed
// challenge the table proves, then the owner's approval), and the Center's
// two registrations, each issuing a central access grant.
//
// Every grant names the bindings of the account's tables at the time it is
// issued, with the audiences of those tables in its audience and its
// delegation, so that a bound table accepts channels opened with it; a
// renewal reissues the grant with the bindings and permissions of that
// moment, so a table bound after the registration finds its binding there.
//
// Tests move it through the control route "/state": "center_permissions"
// and "output_permissions" (the permissions of the grants issued),
// "dropped_permissions" (taken out of every grant issued from then on),
// "center_grant_life" (seconds).
#include <algorithm>
#include <optional>
#include <string>

#include "common/random.h"
#include "contract/identity/base64.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema_check.h"
#include "support/central/standin_desk.h"

namespace zivora::testing::central {

namespace {

using contract::require;
using json::Value;

const Value kCenterPermissions = Value::array(
    {"broadcast.view", "broadcast.output.read", "broadcast.replay.control",
     "broadcast.tables.select", "broadcast.layout.control", "broadcast.devices.manage"});

class CenterRoutes : public RouteFamily {
 public:
  explicit CenterRoutes(Desk& desk) : desk_(desk) {}

  std::optional<Value> route(const http::Request& request, const std::string& path) override {
    if (request.method() != "POST") return std::nullopt;
    if (path == "/qa/mappings/challenge") return mapping_challenge(request);
    if (path == "/qa/mappings/approve") return mapping_approve(request);
    const std::string prefix(contract::PREFIX);
    if (path.rfind(prefix + "/", 0) != 0) return std::nullopt;
    const std::string target = path.substr(prefix.size());
    if (target == "/centers/register") return registration(request, target, "center");
    if (target == "/outputs") return registration(request, target, "output");
    if (target.rfind("/grants/", 0) == 0 && target.ends_with("/renew"))
      return renewal(request, target);
    return std::nullopt;
  }

 private:
  Value& ledger(const char* name) { return ledger_entry(desk_, name); }

  // The challenge the table signs: the authority's signed envelope, the
  // mapping record the proofs cover and its exact bytes. The machine key id
  // is the one a test registered for the installation ("machine_keys" of
  // the control state), else the one its field binding named, else the
  // installation's own id.
  Value mapping_challenge(const http::Request& request) {
    const Value body = contract::parse(request.body());
    std::lock_guard lock(desk_.mutex);
    const Value session = bearer_session(desk_, request);
    require(body.is_object() && body.value("tableId", Value()).is_string() &&
                body.value("installationId", Value()).is_string() &&
                body.value("deviceKey", Value()).is_object(),
            422, "INVALID_ARGUMENT", "Selección de mesa inválida");
    const std::string installation = body.at("installationId").get<std::string>();
    const Value machine =
        desk_.state.value("machine_keys", Value::object())
            .value(installation, ledger("machine_keys").value(installation, Value(installation)));
    const std::string id = "mapping-" + contract::uid();
    const std::int64_t issued = std::int64_t(desk_.now());
    const std::int64_t expires = issued + 60;
    const std::string nonce = contract::b64(random_bytes(32));
    const Value record = {{"kind", "zivora.center.mapping-proof.v1"},
                          {"audience", "korvane-private-commercial"},
                          {"installationId", installation},
                          {"machineKeyId", machine},
                          {"deviceId", body.value("deviceId", Value())},
                          {"deviceKey", body.at("deviceKey")},
                          {"tableId", body.at("tableId")},
                          {"challengeId", id},
                          {"issuedAt", issued},
                          {"expiresAt", expires},
                          {"nonce", nonce},
                          {"scope", account_scope(desk_, session)}};
    const std::string bytes = contract::canonical(record);
    const Value payload = {{"kind", "zivora.center.mapping-challenge.v1"},
                           {"issuer", "korvane-platform"},
                           {"scope", account_scope(desk_, session)},
                           {"audience", Value::array({"zivora-mini:" + installation})},
                           {"issued_at", issued},
                           {"expires_at", expires},
                           {"installation_id", installation},
                           {"machine_key_id", machine},
                           {"device_id", body.value("deviceId", Value())},
                           {"device_key", body.at("deviceKey")},
                           {"table_id", body.at("tableId")},
                           {"challenge_id", id},
                           {"nonce", nonce},
                           {"mapping_sha256", contract::digest(bytes)}};
    ledger("mappings")[id] = payload;
    return {{"authorityProof", desk_.key.sign(payload)},
            {"canonicalBase64", identity::base64_encode(bytes)},
            {"payload", record}};
  }

  Value mapping_approve(const http::Request& request) {
    const Value body = contract::parse(request.body());
    std::lock_guard lock(desk_.mutex);
    bearer_session(desk_, request);
    const Value record = body.value("payload", Value());
    const Value id = record.is_object() ? record.value("challengeId", Value()) : Value();
    Value& mappings = ledger("mappings");
    require(id.is_string() && mappings.contains(id.get<std::string>()), 404, "NOT_FOUND",
            "Desafío de mesa desconocido");
    const Value mapping = mappings.at(id.get<std::string>());
    // The table proves with its device key that it signed these very bytes.
    // The stand-in knows no machine's public key, so the machine's proof is
    // only required to be there.
    const std::string bytes = contract::canonical(record);
    const Value ed = body.value("edProof", Value());
    const std::optional<std::string> signature =
        ed.is_string() ? identity::decode_strict_base64(ed.get<std::string>()) : std::nullopt;
    const Value rsa = body.value("rsaProof", Value());
    require(contract::digest(bytes) == mapping.at("mapping_sha256") && signature &&
                contract::ed25519_verifies(
                    contract::unb64(mapping.at("device_key").at("public_key").get<std::string>()),
                    bytes, *signature) &&
                rsa.is_string() && !rsa.get<std::string>().empty(),
            403, "MAPPING_REFUSED", "Prueba de mesa inválida");
    mappings.erase(id.get<std::string>());
    const std::string table = mapping.at("table_id").get<std::string>();
    ledger("approved")[table] = mapping;
    // Each approval of a table's mapping is its next revision.
    Value& revisions = ledger("mapping_revisions");
    revisions[table] = revisions.value(table, 0) + 1;
    return {{"approved", true}, {"revision", revisions.at(table)}};
  }

  // The grant references of the account's tables bound so far.
  Value table_references() {
    Value references = Value::array();
    const Value& bindings = ledger("bindings");
    for (const auto& [table, bound] : bindings.items())
      references.push_back(table_reference(table, bound));
    return references;
  }

  // The audiences of the account's tables bound so far.
  Value table_audiences() {
    Value audiences = Value::array();
    for (const auto& [table, bound] : ledger("bindings").items())
      audiences.push_back("zivora-mini:" + bound.at("installation_id").get<std::string>());
    return audiences;
  }

  Value permissions(const std::string& purpose) const {
    const Value granted =
        purpose == "center"
            ? desk_.state.value("center_permissions", kCenterPermissions)
            : desk_.state.value("output_permissions", Value::array({"broadcast.output.read"}));
    const Value dropped = desk_.state.value("dropped_permissions", Value::array());
    Value kept = Value::array();
    for (const Value& permission : granted)
      if (std::find(dropped.begin(), dropped.end(), permission) == dropped.end())
        kept.push_back(permission);
    return kept;
  }

  // Signs revision `revision` of the grant `issue` describes ({"grant_id",
  // "purpose", "device_id", "key", "center_key_id", "scope",
  // "output_id"}) with the tables and permissions of now, and lists it as
  // the grant's current revision. Call with the mutex held.
  Value sign_grant(const Value& issue, std::int64_t revision) {
    const std::string purpose = issue.at("purpose").get<std::string>();
    const bool center = purpose == "center";
    const Value& scope = issue.at("scope");
    const std::string grant_id = issue.at("grant_id").get<std::string>();
    Value audience = table_audiences();
    audience.insert(audience.begin(),
                    Value("zivora-center:" + scope.at("center_id").get<std::string>()));
    const double now = desk_.now();
    const Value payload = {
        {"kind", "zivora.central-access.v1"},
        {"grant_id", grant_id},
        {"revision", revision},
        {"scope", scope},
        {"issued_at", std::int64_t(now) - 1},
        {"not_before", std::int64_t(now) - 1},
        {"expires_at", std::int64_t(now + desk_.state.value("center_grant_life", 3600))},
        {"security_epoch", desk_.state.value("security_epoch", 1)},
        {"center_epoch", desk_.state.value("center_epoch", 1)},
        {"subject",
         {{"principal_type", center ? "center_agent" : "output_agent"},
          {"user_id", nullptr},
          {"device_id", issue.at("device_id")},
          {"key", issue.at("key")}}},
        {"purpose", purpose},
        {"output_id", issue.at("output_id")},
        {"audience", audience},
        {"permissions", permissions(purpose)},
        {"table_bindings", table_references()},
        {"delegation",
         {{"center_key_id", issue.at("center_key_id")}, {"allowed_audiences", table_audiences()}}}};
    Value stored = issue;
    stored["revision"] = revision;
    ledger("grant_issues")[grant_id] = stored;
    Value& active = desk_.state["active_grant_revisions"];
    if (!active.is_array()) active = Value::array();
    Value kept = Value::array();
    for (const Value& entry : active)
      if (entry.at("grant_id") != grant_id) kept.push_back(entry);
    kept.push_back({{"grant_id", grant_id}, {"revision", revision}});
    active = std::move(kept);
    advance_snapshot(desk_.state);
    return desk_.key.sign(payload);
  }

  // A grant this family issued, at its next revision; a scripted
  // "renewal" of the control state or a grant issued elsewhere is left to
  // the authority's own answer.
  std::optional<Value> renewal(const http::Request& request, const std::string& target) {
    const std::string grant_id = target.substr(
        std::string("/grants/").size(),
        target.size() - std::string("/grants/").size() - std::string("/renew").size());
    {
      std::lock_guard lock(desk_.mutex);
      if (desk_.state.contains("renewal") || !ledger("grant_issues").contains(grant_id))
        return std::nullopt;
    }
    const Value body = contract::parse(request.body());
    desk_.prove(request, target, nullptr);
    std::lock_guard lock(desk_.mutex);
    const Value issue = ledger("grant_issues").at(grant_id);
    require(body.is_object() && body.value("expected_revision", Value()) == issue.at("revision"),
            409, "REVISION_CONFLICT", "Revisión de permiso distinta");
    return Value{{"grant", sign_grant(issue, issue.at("revision").get<std::int64_t>() + 1)}};
  }

  Value registration(const http::Request& request, const std::string& target,
                     const std::string& purpose) {
    const Value body = contract::parse(request.body());
    const bool center = purpose == "center";
    const Value key = body.value(center ? "center_key" : "output_key", Value());
    require(key.is_object(), 422, "INVALID_ARGUMENT", "Clave requerida");
    const Value proof = desk_.prove(request, target, &key);
    std::lock_guard lock(desk_.mutex);
    const Value session = owner_session(desk_, request);
    const Value device = body.value("host_device_id", Value());
    require(proof.at("issuer") == device && proof.at("key_id") == key.at("key_id") &&
                contract::json_equal(body.value("scope", Value()), account_scope(desk_, session)),
            403, "SCOPE_MISMATCH", "Registro ajeno a la cuenta");
    // Members of the ledger move when it gains one: no reference is kept.
    const std::string operation = body.at("operation_id").get<std::string>();
    if (ledger("answers").contains(operation)) return ledger("answers").at(operation);

    // One host device signs with two keys: each key keeps its own audience.
    // Both grants delegate to the Center's control key.
    const std::string device_id = device.get<std::string>();
    const Value scope = body.at("scope");
    const std::string center_audience = "zivora-center:" + scope.at("center_id").get<std::string>();
    Value& record = desk_.devices[device_id];
    if (!record.is_object()) record = {{"device_id", device_id}, {"public", key}};
    record["scope"] = scope;
    record["keys"][key.at("key_id").get<std::string>()] = {
        {"public", key}, {"audience", center ? center_audience : device_id}};
    if (center) record["center_key_id"] = key.at("key_id");

    const Value issue = {{"grant_id", "grant-" + purpose + "-" + contract::uid()},
                         {"purpose", purpose},
                         {"device_id", device_id},
                         {"key", key},
                         {"center_key_id", record.value("center_key_id", key.at("key_id"))},
                         {"scope", scope},
                         {"output_id", center ? Value() : body.at("output_id")}};
    const Value grant = sign_grant(issue, 1);
    ledger("operations")[operation] = {{"status", "active"}, {"usable_credential", grant}};
    const Value answer = {{"grant", grant}};
    ledger("answers")[operation] = answer;
    return answer;
  }

  Desk& desk_;
};

}  // namespace

std::unique_ptr<RouteFamily> center_routes(Desk& desk) {
  return std::make_unique<CenterRoutes>(desk);
}

}  // namespace zivora::testing::central
