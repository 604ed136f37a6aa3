// The Center's two registrations with the central authority, each sent at
// most once: the request is saved before it leaves, and a later attempt
// first asks for the outcome of the saved one.
#include "contract/transmission_contract/device_key.h"
#include "contract/transmission_contract/device_tls.h"
#include "contract/transmission_contract/fault.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_service/center_session.h"

namespace zivora::center {

using contract::Fault;
using contract::require;
using json::Value;

// The request saved under `pending[name]` decides the path. With none, `body` is saved and sent.
// With one, the authority is asked for that operation's outcome, and a usable credential is
// returned without registering again. If the authority does not know the operation, the saved
// request is sent, not `body`, so its operation_id stays the same across attempts.
Value CenterSession::create_once(const std::string& name, const authority::CentralClient& by,
                                 const std::string& target, const Value& body) {
  const Value pending = state().value("pending", Value::object());
  Value request = pending.value(name, Value());
  if (request.is_null() || request.empty()) {
    request = body;
    // Saving must come before the send. If saving throws, nothing has left, and if the program
    // stops after the send, the next attempt still finds the operation_id to recover.
    update_state([&](Value& state) { state["pending"][name] = request; });
  } else {
    try {
      const Value recovered = by.call(
          "POST", "/operations/recover",
          Value{{"target_operation_id", request.at("operation_id")}, {"instance_id", nullptr}});
      const Value credential = recovered.value("usable_credential", Value());
      // An active status without a credential is refused too. The handler below lets only a 404
      // continue to the send, so this 403 reaches the caller.
      require(recovered.value("status", Value()) == "active" && !credential.is_null() &&
                  !credential.empty(),
              403, "RECOVERY_REJECTED", "La operación anterior ya no está vigente");
      return credential;
    } catch (const Fault& fault) {
      // Unknown to the authority: the saved request never took effect.
      if (fault.status() != 404) throw;
    }
  }
  // Only the registering call is signed by the owner. Without a session the saved request stays
  // pending for a later attempt.
  const std::optional<authority::OwnerSession> owner = session();
  require(owner.has_value(), 401, "LOGIN_REQUIRED", "Inicia sesión para completar el Centro QA");
  return by.owner_call("POST", target, request, *owner).at("grant");
}

Value CenterSession::complete() {
  require(session().has_value(), 401, "LOGIN_REQUIRED",
          "Inicia sesión para completar el Centro QA");
  const Value copy = profile();
  // Comparing as sets ignores order and repeats: links made as B, A satisfy a profile that lists
  // A, B. One table too few or too many is refused.
  std::set<Value> wanted;
  for (const Value& id : copy.at("tableIds")) wanted.insert(id);
  require(configured_tables() == wanted, 409, "TABLES_PENDING",
          "Vincula las dos mesas QA antes de habilitar la transmisión central");

  // A grant already in the state makes this step do nothing, so complete() can be repeated after a
  // partial failure.
  const auto registered = [&](const char* grant_name, const char* pending_name,
                              accounts::AuthorityAccess& access, const authority::CentralClient& by,
                              const std::string& target, const Value& fields) {
    const Value saved = state().value(grant_name, Value());
    if (!saved.is_null() && !saved.empty()) return;
    // mutation() draws a new operation_id each time, but create_once() drops this record when a
    // request is already pending.
    const Value document = create_once(pending_name, by, target, mutation(fields));
    access.accept(document);
    // The grant is stored and the pending request erased in one write, and only after accept() has
    // taken the grant. If accept() throws, the request stays pending and can be recovered.
    update_state([&](Value& state) {
      state[grant_name] = document;
      state["pending"].erase(pending_name);
    });
  };
  const Value ids = state();
  registered("controlGrant", "center", guard->control(), *client_, "/centers/register",
             Value{{"scope", copy.at("scope")},
                   {"host_device_id", ids.at("deviceId")},
                   {"center_key", client_->key().public_record()},
                   {"tls_spki_sha256", tls->pin()}});
  // If this second registration fails, the control grant is already saved, and the next complete()
  // goes straight to the output.
  registered("outputGrant", "output", guard->output(), *output_client_, "/outputs",
             Value{{"scope", copy.at("scope")},
                   {"host_device_id", ids.at("deviceId")},
                   {"output_id", ids.at("outputId")},
                   {"output_key", output_client_->key().public_record()},
                   {"table_ids", copy.at("tableIds")}});

  // Accepts the saved grants again, renewing expired ones, and leaves a refusal's code in
  // last_error() for the check below.
  restore();
  const bool connected = guard->control().public_record().at("connected") == true &&
                         guard->output().public_record().at("connected") == true;
  const std::optional<std::string> error = last_error();
  require(connected, 503, error ? *error : "PERMISSIONS_NOT_READY",
          "No se pudieron validar los permisos guardados. Reintenta la conexión con la autoridad "
          "QA.");
  return public_view();
}

}  // namespace zivora::center
