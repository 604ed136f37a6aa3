// The stand-in's side of a venue Center joining the account: the owner's
// mapping of a table PC to one of the account's logical tables (a signed
// challenge the table proves, then the owner's approval), and the Center's
// two registrations, each issuing a central access grant.
//
// Tests move it through the control route "/state": "center_permissions"
// and "output_permissions" (the permissions of the grants issued),
// "center_grant_life" (seconds).
#include <string>

#include "common/random.h"
#include "support/central/standin_desk.h"
#include "transmission/contract/constants.h"
#include "transmission/contract/encoding.h"
#include "transmission/contract/envelope.h"
#include "transmission/contract/fault.h"
#include "transmission/contract/schema_check.h"

namespace zivora::testing::central {

namespace {

using contract::require;
using json::Value;

const Value kQaScope = {
    {"business_id", "qa-negocio"}, {"branch_id", "qa-sucursal"}, {"center_id", "qa-centro"}};
const Value kCenterPermissions =
    Value::array({"broadcast.view", "broadcast.replay.control", "broadcast.tables.select",
                  "broadcast.layout.control", "broadcast.devices.manage"});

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
    return std::nullopt;
  }

 private:
  Value& ledger(const char* name) {
    Value& entry = desk_.ledger[name];
    if (!entry.is_object()) entry = Value::object();
    return entry;
  }

  Value account_scope() const { return desk_.state.value("account_scope", kQaScope); }

  // The account session of a bearer token; call with the mutex held.
  Value bearer(const http::Request& request) {
    const std::string authorization = request.header("Authorization");
    const std::string scheme = "Bearer ";
    const Value& sessions = ledger("sessions");
    const std::string token =
        authorization.rfind(scheme, 0) == 0 ? authorization.substr(scheme.size()) : "";
    require(!token.empty() && sessions.contains(token), 401, "UNAUTHENTICATED",
            "Sesión de cuenta requerida");
    return sessions.at(token);
  }

  // The owner session of the cookie, CSRF token and origin headers.
  Value owner(const http::Request& request) {
    const std::string cookie = request.header("Cookie");
    const std::string name = "korvane_session=";
    const std::string token = cookie.rfind(name, 0) == 0 ? cookie.substr(name.size()) : "";
    const Value& sessions = ledger("sessions");
    const bool known = !token.empty() && sessions.contains(token) &&
                       sessions.at(token).at("csrf") == request.header("X-CSRF-Token") &&
                       request.header("Origin") == "https://" + request.header("Host");
    require(known, 401, "UNAUTHENTICATED", "Sesión de propietario requerida");
    return sessions.at(token);
  }

  Value mapping_challenge(const http::Request& request) {
    const Value body = contract::parse(request.body());
    std::lock_guard lock(desk_.mutex);
    bearer(request);
    require(body.is_object() && body.value("tableId", Value()).is_string() &&
                body.value("deviceKey", Value()).is_object(),
            422, "INVALID_ARGUMENT", "Selección de mesa inválida");
    const std::string id = "mapping-" + contract::uid();
    const Value payload = {{"kind", "zivora.table-mapping.v1"},
                           {"challenge_id", id},
                           {"nonce", contract::b64(random_bytes(32))},
                           {"scope", account_scope()},
                           {"table_id", body.at("tableId")},
                           {"installation_id", body.value("installationId", Value())},
                           {"device_id", body.value("deviceId", Value())},
                           {"device_key", body.at("deviceKey")},
                           {"expires_at", std::int64_t(desk_.now() + 300)}};
    ledger("mappings")[id] = payload;
    return desk_.key.sign(payload);
  }

  Value mapping_approve(const http::Request& request) {
    const Value body = contract::parse(request.body());
    std::lock_guard lock(desk_.mutex);
    bearer(request);
    const Value id = body.value("payload", Value()).value("challenge_id", Value());
    Value& mappings = ledger("mappings");
    require(id.is_string() && mappings.contains(id.get<std::string>()), 404, "NOT_FOUND",
            "Desafío de mesa desconocido");
    const Value mapping = mappings.at(id.get<std::string>());
    // The table proves with its device key that it saw this very challenge.
    const Value proof = contract::verify(body.value("device_proof", Value()),
                                         mapping.at("device_key"), "zivora.table-mapping-proof.v1");
    require(proof.value("challenge_id", Value()) == id &&
                proof.value("nonce", Value()) == mapping.at("nonce"),
            403, "MAPPING_REFUSED", "Prueba de mesa inválida");
    mappings.erase(id.get<std::string>());
    ledger("approved")[mapping.at("table_id").get<std::string>()] = mapping;
    return {{"approved", true}};
  }

  // The grant references of the account's tables bound so far.
  Value table_references() {
    Value references = Value::array();
    const Value& bindings = ledger("bindings");
    for (const auto& [table, bound] : bindings.items()) {
      references.push_back({{"table_id", table},
                            {"installation_id", bound.at("installation_id")},
                            {"device_id", bound.at("device_id")},
                            {"binding_revision", bound.at("revision")}});
    }
    return references;
  }

  Value registration(const http::Request& request, const std::string& target,
                     const std::string& purpose) {
    const Value body = contract::parse(request.body());
    const bool center = purpose == "center";
    const Value key = body.value(center ? "center_key" : "output_key", Value());
    require(key.is_object(), 422, "INVALID_ARGUMENT", "Clave requerida");
    const Value proof = desk_.prove(request, target, &key);
    std::lock_guard lock(desk_.mutex);
    owner(request);
    const Value device = body.value("host_device_id", Value());
    require(proof.at("issuer") == device && proof.at("key_id") == key.at("key_id") &&
                contract::json_equal(body.value("scope", Value()), account_scope()),
            403, "SCOPE_MISMATCH", "Registro ajeno a la cuenta");
    // Members of the ledger move when it gains one: no reference is kept.
    const std::string operation = body.at("operation_id").get<std::string>();
    if (ledger("answers").contains(operation)) return ledger("answers").at(operation);

    // One host device signs with two keys: each key keeps its own audience.
    const std::string device_id = device.get<std::string>();
    const Value scope = body.at("scope");
    const std::string center_audience = "zivora-center:" + scope.at("center_id").get<std::string>();
    Value& record = desk_.devices[device_id];
    if (!record.is_object()) record = {{"device_id", device_id}, {"public", key}};
    record["scope"] = scope;
    record["keys"][key.at("key_id").get<std::string>()] = {
        {"public", key}, {"audience", center ? center_audience : device_id}};

    const double now = desk_.now();
    const std::string grant_id = "grant-" + purpose + "-" + contract::uid();
    const Value payload = {
        {"kind", "zivora.central-access.v1"},
        {"grant_id", grant_id},
        {"revision", 1},
        {"scope", scope},
        {"issued_at", std::int64_t(now) - 1},
        {"not_before", std::int64_t(now) - 1},
        {"expires_at", std::int64_t(now + desk_.state.value("center_grant_life", 3600))},
        {"security_epoch", desk_.state.value("security_epoch", 1)},
        {"center_epoch", desk_.state.value("center_epoch", 1)},
        {"subject",
         {{"principal_type", center ? "center_agent" : "output_agent"},
          {"user_id", nullptr},
          {"device_id", device_id},
          {"key", key}}},
        {"purpose", purpose},
        {"output_id", center ? Value() : body.at("output_id")},
        {"audience", Value::array({center_audience})},
        {"permissions",
         center ? desk_.state.value("center_permissions", kCenterPermissions)
                : desk_.state.value("output_permissions", Value::array({"broadcast.output.read"}))},
        {"table_bindings", table_references()},
        {"delegation",
         {{"center_key_id", key.at("key_id")}, {"allowed_audiences", Value::array()}}}};
    const Value grant = desk_.key.sign(payload);
    Value& active = desk_.state["active_grant_revisions"];
    if (!active.is_array()) active = Value::array();
    active.push_back({{"grant_id", grant_id}, {"revision", 1}});
    advance_snapshot(desk_.state);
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
