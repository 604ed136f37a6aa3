#pragma once
// What the central stand-in's route families share. The authority keeps the
// state; each family of routes (owner accounts, operator enrolment, table
// bindings, Center registration…) lives in a file of its own and reaches
// that state only through its Desk.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "common/json.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"

namespace zivora::testing::central {

struct Desk {
  const contract::Key& key;  // the authority's signing key
  std::mutex& mutex;         // guards devices, state and ledger
  // Registered devices by id: {"device_id", "public", "scope", "audience"…}.
  std::map<std::string, json::Value>& devices;
  // What tests set through the control route "/state".
  json::Value& state;
  // What the routes remember between requests: "sessions" by token,
  // "answers" and "operations" by operation id, "pairings", "bindings"…
  json::Value& ledger;
  // The authority's time, the test's offset included; call with mutex held.
  std::function<double()> now;
  // Checks the request's possession proof over `target` (the path below the
  // contract prefix) and consumes its challenge; the proof's payload. A
  // device not yet registered proves with `fallback`, the key record it
  // presents in its request. Takes mutex itself.
  std::function<json::Value(const http::Request& request, const std::string& target,
                            const json::Value* fallback)>
      prove;
};

class RouteFamily {
 public:
  virtual ~RouteFamily() = default;
  // The answer when `path` (the whole request path) is one of this family's
  // routes, else none. A refusal is a contract::Fault.
  virtual std::optional<json::Value> route(const http::Request& request,
                                           const std::string& path) = 0;
};

// A changed list in the security state is a new snapshot revision: a client
// refuses a snapshot whose contents changed under the same revision.
inline void advance_snapshot(json::Value& state) {
  state["snapshot_revision"] = state.value("snapshot_revision", 1) + 1;
}

// `base` with the members of `changes` laid over it (a control's changes to
// an answer); `base` as it is when `changes` is no object.
inline json::Value merged(json::Value base, const json::Value& changes) {
  if (changes.is_object()) {
    for (const auto& [name, value] : changes.items()) base[name] = value;
  }
  return base;
}

// What the routes remember under `name`, an object made when missing; call
// with the desk's mutex held.
inline json::Value& ledger_entry(Desk& desk, const char* name) {
  json::Value& entry = desk.ledger[name];
  if (!entry.is_object()) entry = json::Value::object();
  return entry;
}

// The account session of the request's bearer token; 401 without one. Call
// with the desk's mutex held.
inline json::Value bearer_session(Desk& desk, const http::Request& request) {
  const std::string authorization = request.header("Authorization");
  const std::string scheme = "Bearer ";
  const json::Value& sessions = ledger_entry(desk, "sessions");
  const std::string token =
      authorization.rfind(scheme, 0) == 0 ? authorization.substr(scheme.size()) : "";
  contract::require(!token.empty() && sessions.contains(token), 401, "UNAUTHENTICATED",
                    "Sesión de cuenta requerida");
  return sessions.at(token);
}

// The owner session of the request's cookie, with its CSRF token and a
// same-origin Origin; 401 otherwise. Call with the desk's mutex held.
inline json::Value owner_session(Desk& desk, const http::Request& request) {
  const std::string cookie = request.header("Cookie");
  const std::string name = "korvane_session=";
  const std::string token = cookie.rfind(name, 0) == 0 ? cookie.substr(name.size()) : "";
  const json::Value& sessions = ledger_entry(desk, "sessions");
  const bool known = !token.empty() && sessions.contains(token) &&
                     sessions.at(token).at("csrf") == request.header("X-CSRF-Token") &&
                     request.header("Origin") == "https://" + request.header("Host");
  contract::require(known, 401, "UNAUTHENTICATED", "Sesión de propietario requerida");
  return sessions.at(token);
}

// The business an account session acts for: the control state's
// "account_scope" when a test set one, else the one the session signed in
// to (a field owner's token carries its business), else the QA scope.
inline json::Value account_scope(const Desk& desk, const json::Value& session) {
  static const json::Value qa = {
      {"business_id", "qa-negocio"}, {"branch_id", "qa-sucursal"}, {"center_id", "qa-centro"}};
  if (const auto set = desk.state.find("account_scope"); set != desk.state.end()) return *set;
  return session.value("scope", qa);
}

// "/qa/login", "/qa/context", the operator candidate, "/pairings",
// "/pairings/redeem", "/operations/recover" and "/table-bindings".
// A grant's reference to `table` through its binding record `bound`.
inline json::Value table_reference(const json::Value& table, const json::Value& bound) {
  return {{"table_id", table},
          {"installation_id", bound.at("installation_id")},
          {"device_id", bound.at("device_id")},
          {"binding_revision", bound.at("revision")}};
}

std::unique_ptr<RouteFamily> account_routes(Desk& desk);
// "/qa/mappings/challenge", "/qa/mappings/approve", "/centers/register" and
// "/outputs".
std::unique_ptr<RouteFamily> center_routes(Desk& desk);
// The field Center's binding renewal and grant update or replacement.
std::unique_ptr<RouteFamily> field_center_routes(Desk& desk);

}  // namespace zivora::testing::central
