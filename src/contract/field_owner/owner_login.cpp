#include "contract/field_owner/owner_login.h"

#include "common/case_fold.h"
#include "common/json_members.h"
#include "contract/field_owner/demo_owner_session.h"
#include "contract/field_owner/field_session_error.h"

namespace zivora::field_owner {
namespace {

using json::text_member;
using json::Value;

constexpr const char* kNoPilot =
    "Esta cuenta no tiene un piloto preparado. Consulta al administrador del panel.";

void run(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

std::optional<int> requested_wire_version(const Value& body) {
  const Value wire = body.contains("wireVersion") ? body.at("wireVersion") : Value(1);
  if (!wire.is_number_integer() || (wire != 1 && wire != 2)) return std::nullopt;
  return wire.get<int>();
}

std::optional<std::string> requested_protection(const Value& body) {
  const Value protection = body.contains("protection") ? body.at("protection") : Value("tpm");
  const bool consented =
      protection == "windows" && json::member_or_null(body, "acceptWindows") == Value(true);
  if (protection != "tpm" && !consented) return std::nullopt;
  return protection.get<std::string>();
}

bool use_wire_version(std::unique_ptr<FieldOwnerSession>& owner, const Value& profile,
                      int wire_version) {
  const bool second = dynamic_cast<DemoOwnerSession*>(owner.get()) != nullptr;
  if (second == (wire_version == 2)) return false;
  std::unique_ptr<FieldOwnerSession> replacement =
      wire_version == 2 ? std::make_unique<DemoOwnerSession>(profile)
                        : std::make_unique<FieldOwnerSession>(profile);
  replacement->transport = owner->transport;
  replacement->clock = owner->clock;
  owner->logout();
  owner = std::move(replacement);
  return true;
}

std::optional<Value> sign_in_owner(std::unique_ptr<FieldOwnerSession>& owner, const Value& profile,
                                   int wire_version, const Value& body,
                                   const OwnerLoginHooks& hooks) {
  if (use_wire_version(owner, profile, wire_version)) run(hooks.replaced);

  const std::string email = text_member(body, "email");
  const std::string password = text_member(body, "password");
  const std::string choice = text_member(body, "pilotId");
  const std::optional<Value>& actor = owner->actor();
  const bool reuse = hooks.may_reuse && !choice.empty() && password.empty() && actor &&
                     case_folded(actor->at("email").get<std::string>()) == case_folded(email);
  if (!reuse) {
    run(hooks.before_login);
    owner->login(email, password);
    run(hooks.owner_changed);
  }

  const Value records = owner->owner_context();
  run(hooks.owner_changed);
  if (records.size() > 1 && choice.empty()) return std::nullopt;
  for (const Value& candidate : records) {
    if (choice.empty() || candidate.value("pilotId", Value()) == Value(choice)) return candidate;
  }
  throw FieldSessionError(kNoPilot);
}

FieldBootstrap request_bootstrap(FieldOwnerSession& owner, int wire_version,
                                 const std::string& pilot_id, const std::string& installation_id,
                                 const std::string& key_id,
                                 const identity::WindowsIdentity& identity,
                                 const std::optional<std::string>& table_id,
                                 const std::string& purpose) {
  owner.authorize_field(pilot_id, installation_id, key_id);
  FieldBootstrap bootstrap;
  bootstrap.device = wire_version == 2 ? static_cast<DemoOwnerSession&>(owner).device_request(
                                             pilot_id, installation_id, identity, table_id, purpose)
                                       : owner.device_request(pilot_id, installation_id, identity);
  const Credentials field_token{"", "", owner.field()->at("token").get<std::string>()};
  bootstrap.document = owner._post("field", "bootstrap", bootstrap.device, field_token).body;
  return bootstrap;
}

}  // namespace zivora::field_owner
