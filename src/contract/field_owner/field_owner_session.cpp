#include "contract/field_owner/field_owner_session.h"

#include <regex>

#include "common/case_fold.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "contract/identity/base64.h"
#include "contract/identity/verify.h"

namespace zivora::field_owner {

namespace {

using json::Value;

constexpr const char* kLoginInput = "Escribe el correo y contraseña de tu cuenta Korvane";
constexpr const char* kLoginFailed = "No se pudo iniciar sesión con la cuenta del negocio";
constexpr const char* kSignInFirst = "Inicia sesión con la cuenta del negocio";
constexpr const char* kSelectionRefused = "La selección no corresponde a la cuenta del negocio";
constexpr const char* kChoosePilot = "Selecciona un piloto de tu cuenta";
constexpr const char* kAuthorizationRefused =
    "La autorización de Zivora no corresponde a tu cuenta";
constexpr const char* kAuthorizeAgain = "Vuelve a iniciar sesión para autorizar este equipo";
constexpr const char* kIdentityUnchecked = "No se pudo comprobar la identidad existente del equipo";
constexpr std::size_t kMaxPilots = 500;

bool hex64(const Value& value) {
  static const std::regex kHex("[a-f0-9]{64}");
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), kHex);
}

// The value of the cookie `name` in Set-Cookie text (several headers joined
// by ", "); nothing when it is not set.
std::optional<std::string> cookie_value(const std::string& set_cookie, const std::string& name) {
  std::size_t start = 0;
  while (start <= set_cookie.size()) {
    std::size_t end = set_cookie.find_first_of(";,", start);
    if (end == std::string::npos) end = set_cookie.size();
    std::string part = set_cookie.substr(start, end - start);
    const auto first = part.find_first_not_of(" \t");
    part = first == std::string::npos ? std::string() : part.substr(first);
    if (part.rfind(name + "=", 0) == 0) {
      std::string value = part.substr(name.size() + 1);
      value.erase(value.find_last_not_of(" \t") + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool _token_form(const Value& text) {
  static const std::regex kToken("[A-Za-z0-9_-]{20,2048}");
  return text.is_string() && std::regex_match(text.get_ref<const std::string&>(), kToken);
}

FieldOwnerSession::FieldOwnerSession(const Value& profile)
    : transport([](const Value& p, const std::string& service, const std::string& route,
                   const Value& body, const Credentials& credentials) {
        return exchange(p, service, route, body, credentials);
      }),
      clock(unix_now),
      profile_(profile) {
  FieldOwnerSession::logout();
}

void FieldOwnerSession::logout() {
  actor_.reset();
  cookie_.reset();
  csrf_.reset();
  field_.reset();
  pilots_.clear();
}

ExchangeReply FieldOwnerSession::_post(const std::string& service, const std::string& route,
                                       const Value& body, const Credentials& auth) {
  return transport(profile_, service, route, Value(body), auth);
}

bool FieldOwnerSession::same_folded(const std::string& a, const std::string& b) {
  return case_folded(a) == case_folded(b);
}

std::string FieldOwnerSession::trimmed(const std::string& text) {
  const auto points = code_points(text);
  return points ? to_utf8(trim_unicode_space(*points)) : text;
}

void FieldOwnerSession::require_login_input(const std::string& email, const std::string& password) {
  const auto email_length = code_point_count(email);
  const auto password_length = code_point_count(password);
  const bool valid = email_length && *email_length >= 3 && *email_length <= 254 &&
                     email.find('@') != std::string::npos && password_length &&
                     *password_length >= 1 && *password_length <= 1024;
  if (!valid) throw FieldSessionError(kLoginInput);
}

const Value* FieldOwnerSession::pilot(const std::string& pilot_id) const {
  for (const Value& record : pilots_) {
    if (record.is_object() && record.value("pilotId", Value()) == Value(pilot_id)) return &record;
  }
  return nullptr;
}

Value FieldOwnerSession::login(const std::string& email, const std::string& password) {
  logout();
  require_login_input(email, password);
  const std::string address = trimmed(email);
  try {
    const ExchangeReply reply =
        _post("platform", "login", Value{{"email", address}, {"password", password}});
    const Value& actor = reply.body.at("actor");
    const Value& csrf = reply.body.at("csrf");
    const auto session = cookie_value(reply.set_cookie, "korvane_session");
    if (!session) throw InvalidValue("no session cookie");
    const bool accepted = _uuid(actor.at("id")) &&
                          same_folded(actor.at("email").get<std::string>(), address) &&
                          hex64(csrf) && _token_form(Value(*session));
    if (!accepted) throw InvalidValue("login reply refused");
    actor_ =
        Value{{"id", actor.at("id")}, {"email", actor.at("email")}, {"name", actor.at("name")}};
    csrf_ = csrf.get<std::string>();
    cookie_ = "korvane_session=" + *session;
    return *actor_;
  } catch (const std::exception&) {
    logout();
    throw FieldSessionError(kLoginFailed);
  }
}

Value FieldOwnerSession::owner_context() {
  if (!actor_) throw FieldSessionError(kSignInFirst);
  const ExchangeReply reply = _post("platform", "owner-context", Value::object(),
                                    Credentials{cookie_.value_or(""), csrf_.value_or(""), ""});
  try {
    const Value& body = reply.body;
    const Value& actor_id = actor_->at("id");
    const Value& profile_id = profile_.at("profileId");
    if (body.at("actor").at("id") != actor_id || body.at("profile") != profile_id) {
      throw InvalidValue("another owner or profile");
    }
    const Value& pilots = body.at("pilots");
    if (!pilots.is_array() || pilots.size() > kMaxPilots) throw InvalidValue("pilots");
    for (const Value& record : pilots) {
      if (record.at("ownerId") != actor_id || record.at("profile") != profile_id ||
          !_uuid(record.at("pilotId")) || !_uuid(record.at("businessId")) ||
          !_uuid(record.at("branchId"))) {
        throw InvalidValue("pilot record");
      }
    }
    pilots_.assign(pilots.begin(), pilots.end());
    return pilots;
  } catch (const std::exception&) {
    pilots_.clear();
    throw FieldSessionError(kSelectionRefused);
  }
}

Value FieldOwnerSession::authorize_field(const std::string& pilot_id,
                                         const std::string& installation_id,
                                         const std::string& machine_key_id) {
  if (!actor_ || pilot(pilot_id) == nullptr) throw FieldSessionError(kChoosePilot);
  field_.reset();
  const Credentials platform{cookie_.value_or(""), csrf_.value_or(""), ""};
  const Value challenge = _post("field", "challenge",
                                Value{{"purpose", "identity"},
                                      {"installationId", installation_id},
                                      {"machineKeyId", machine_key_id}})
                              .body;
  const Value assertion = _post("platform", "identity",
                                Value{{"pilotId", pilot_id}, {"challenge", challenge}}, platform)
                              .body;
  const Value reply = _post("field", "exchange", assertion).body;
  try {
    const Value& expires = reply.at("expiresAt");
    const bool accepted = reply.at("actorId") == actor_->at("id") &&
                          _token_form(reply.at("token")) && hex64(reply.at("challenge")) &&
                          expires.is_number_integer() && clock() < expires.get<double>() &&
                          expires.get<double>() <= clock() + 900;
    if (!accepted) throw InvalidValue("field authorization refused");
  } catch (const std::exception&) {
    throw FieldSessionError(kAuthorizationRefused);
  }
  Value authorization = reply;
  authorization["pilotId"] = pilot_id;
  authorization["installationId"] = installation_id;
  authorization["machineKeyId"] = machine_key_id;
  field_ = std::move(authorization);
  return Value{{"actorId", reply.at("actorId")}, {"expiresAt", reply.at("expiresAt")}};
}

Value FieldOwnerSession::device_request(const std::string& pilot_id,
                                        const std::string& installation_id,
                                        const identity::WindowsIdentity& identity) {
  return signed_request(pilot_id, installation_id, identity);
}

Value FieldOwnerSession::signed_request(const std::string& pilot_id,
                                        const std::string& installation_id,
                                        const identity::WindowsIdentity& identity,
                                        const Value& extra) {
  const Value* record = pilot(pilot_id);
  if (record == nullptr || !actor_ || !field_ || field_->at("expiresAt").get<double>() <= clock()) {
    throw FieldSessionError(kAuthorizeAgain);
  }
  try {
    if (!_uuid(Value(installation_id)) || field_->at("installationId") != Value(installation_id) ||
        field_->at("pilotId") != Value(pilot_id)) {
      throw InvalidValue("another pilot or installation");
    }
    const Value server = identity.describe();
    const bool described = server.is_object() && server.size() == 3 &&
                           (server.at("kind") == "cng-tpm" || server.at("kind") == "cng-windows");
    if (!described) throw InvalidValue("description");
    const auto der = identity::decode_strict_base64(server.at("publicKey").get<std::string>());
    if (!der || Value(sha256_hex(*der)) != server.at("keyId") ||
        server.at("keyId") != field_->at("machineKeyId")) {
      throw InvalidValue("key id");
    }
    Value request = {
        {"requestId", uuid4()},
        {"requestNonce", hex(random_bytes(32))},
        {"installationId", installation_id},
        {"machineKeyId", server.at("keyId")},
        {"sessionChallenge", field_->at("challenge")},
        {"server", server},
        {"pilotSelection",
         {{"businessId", record->at("businessId")}, {"branchId", record->at("branchId")}}}};
    for (const auto& [name, value] : extra.items()) request[name] = value;
    const std::string proof = identity.sign(identity::canonical(request));
    return Value{{"request", std::move(request)}, {"proof", proof}};
  } catch (const std::exception&) {
    throw FieldSessionError(kIdentityUnchecked);
  }
}

}  // namespace zivora::field_owner
