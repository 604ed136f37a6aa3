/*
 * Puts the second wire version on top of FieldOwnerSession by overriding its steps. login() stores
 * the panel token, and _post() attaches it to platform calls other than the login itself, so login
 * has to come first. owner_context() accepts the base class's records only if each one confirms
 * version 2, and device_request() adds table and purpose to the request the base class signs.
 */
#include "contract/field_owner/demo_owner_session.h"

#include <set>

namespace zivora::field_owner {

namespace {

using json::Value;

constexpr const char* kSignInAgain = "Vuelve a iniciar sesión con tu cuenta Korvane";
constexpr const char* kClock =
    "La hora de esta PC no coincide con la sesión de Korvane. Sincroniza la fecha y la hora del "
    "equipo y vuelve a entrar. [ACCESS-CLOCK]";
constexpr const char* kResponse =
    "El servidor respondió, pero Zivora no pudo validar los datos de la sesión. Vuelve a entrar; "
    "si continúa, comparte el código con soporte. [ACCESS-RESPONSE]";
constexpr const char* kNotSecondVersion =
    "La respuesta del servidor no confirma la versión 2 para esta cuenta";
constexpr const char* kChooseKind = "Selecciona el tipo de equipo autorizado";
constexpr const char* kChooseTable = "Selecciona una mesa de este negocio";
constexpr double kMaxSessionAhead = 960;

Value second_version(Value profile) {
  // A profile that is not an object is passed on as it is; writing a member into a JSON null would
  // turn it into an object.
  if (profile.is_object()) profile["demoWireVersion"] = 2;
  return profile;
}

// The second-version members of one pilot record.
bool confirms_second_version(const Value& record) {
  const Value capabilities = record.value("capabilities", Value::object());
  if (!capabilities.is_object()) return false;
  // A missing wireVersion becomes null, which is no number and so fails; 2 and 2.0 both pass.
  const Value wire = capabilities.value("wireVersion", Value());
  if (!wire.is_number() || wire.get<double>() != 2) return false;
  if (capabilities.value("explicitTableSelection", Value()) != Value(true)) return false;
  // This member may be absent, which counts as true. When present it must be the boolean true.
  const Value reviewed = capabilities.value("compatibilityReviewed", Value(true));
  if (!reviewed.is_boolean() || !reviewed.get<bool>()) return false;
  // at() throws when "tables" or a "tableId" is missing, and owner_context() treats that like a
  // false result. An empty table list passes.
  const Value& tables = record.at("tables");
  if (!tables.is_array()) return false;
  std::set<std::string> seen;
  for (const Value& table : tables) {
    const Value& id = table.at("tableId");
    if (!_uuid(id) || !seen.insert(id.get<std::string>()).second) return false;
  }
  return true;
}

}  // namespace

DemoOwnerSession::DemoOwnerSession(const Value& profile)
    : FieldOwnerSession(second_version(profile)) {
  panel_token_.reset();
}

void DemoOwnerSession::logout() {
  FieldOwnerSession::logout();
  // Dropped after the base class's logout, so a platform call made during that logout could still
  // carry the token.
  panel_token_.reset();
}

ExchangeReply DemoOwnerSession::_post(const std::string& service, const std::string& route,
                                      const Value& body, const Credentials& auth) {
  Credentials sent = auth;
  if (service == "platform") {
    // Credentials handed in for the platform are discarded, leaving the panel token as the only
    // one sent. Other services get `auth` unchanged.
    sent = Credentials{};
    if (route != "login") {
      if (!panel_token_) throw FieldSessionError(kSignInAgain);
      sent.token = *panel_token_;
    }
  }
  return FieldOwnerSession::_post(service, route, body, sent);
}

Value DemoOwnerSession::login(const std::string& email, const std::string& password) {
  // Ends the previous session first, so a failed login does not leave an older token in use.
  logout();
  require_login_input(email, password);
  const std::string address = trimmed(email);
  try {
    const Value reply =
        _post("platform", "login", Value{{"email", address}, {"password", password}}).body;
    const Value& actor = reply.at("actor");
    // A missing member throws from at() and a malformed one leads to the throw below; both end in
    // kResponse.
    const bool formed =
        _uuid(actor.at("id")) && same_folded(actor.at("email").get<std::string>(), address) &&
        actor.contains("name") && _token_form(reply.at("token")) &&
        _token_form(reply.at("challenge")) && reply.at("expiresAt").is_number_integer();
    if (!formed) throw InvalidValue("login reply");
    const double remaining = reply.at("expiresAt").get<double>() - clock();
    // With the clock at 1000, an end from just after 1000 up to 1960 is accepted. Anything outside
    // is blamed on the PC's clock, not on the reply.
    if (!(remaining > 0 && remaining <= kMaxSessionAhead)) throw FieldSessionError(kClock);
    // Session state is set only after all checks have passed.
    actor_ =
        Value{{"id", actor.at("id")}, {"email", actor.at("email")}, {"name", actor.at("name")}};
    panel_token_ = reply.at("token").get<std::string>();
    return *actor_;
  } catch (const FieldSessionError&) {
    logout();
    throw;
  } catch (const std::exception&) {
    logout();
    throw FieldSessionError(kResponse);
  }
}

Value DemoOwnerSession::owner_context() {
  const Value pilots = FieldOwnerSession::owner_context();
  try {
    for (const Value& record : pilots) {
      if (!confirms_second_version(record)) throw InvalidValue("first-version record");
    }
  } catch (const std::exception&) {
    // One unconfirmed record rejects the whole list, and the held records are cleared along with
    // it.
    pilots_.clear();
    throw FieldSessionError(kNotSecondVersion);
  }
  return pilots;
}

Value DemoOwnerSession::device_request(const std::string& pilot_id,
                                       const std::string& installation_id,
                                       const identity::WindowsIdentity& identity) {
  // Without a selection the "table" purpose cannot be met, so this form ends in kChooseTable.
  return device_request(pilot_id, installation_id, identity, std::nullopt, "table");
}

Value DemoOwnerSession::device_request(const std::string& pilot_id,
                                       const std::string& installation_id,
                                       const identity::WindowsIdentity& identity,
                                       const std::optional<std::string>& selected_table_id,
                                       const std::string& purpose) {
  const Value* record = pilot(pilot_id);
  if ((purpose != "table" && purpose != "center") || (purpose == "center" && selected_table_id)) {
    throw FieldSessionError(kChooseKind);
  }
  if (purpose == "table") {
    bool listed = false;
    // An unknown pilot or a missing choice leaves `listed` false, so both get the same message as
    // a table of another pilot.
    if (record != nullptr && selected_table_id) {
      for (const Value& table : record->at("tables")) {
        listed = listed || table.at("tableId") == Value(*selected_table_id);
      }
    }
    if (!listed) throw FieldSessionError(kChooseTable);
  }
  const Value extra = {{"pilotId", pilot_id},
                       {"selectedTableId", selected_table_id ? Value(*selected_table_id) : Value()},
                       {"purpose", purpose}};
  return signed_request(pilot_id, installation_id, identity, extra);
}

}  // namespace zivora::field_owner
