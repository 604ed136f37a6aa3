// Enrolment of a table PC under a binding the central authority signs, and
// renewal of an enrolled table's local invitation. Every check and every
// call happens before anything is stored: a refusal leaves the Center's
// tables as they were.
#include "common/json_members.h"
#include "common/random.h"
#include "common/utf8.h"
#include "contract/center_link/center_error.h"
#include "contract/center_link/certificate_pin.h"
#include "contract/center_link/table_connection.h"
#include "contract/center_link/upstream.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_session.h"

namespace zivora::center {
namespace {

using contract::Fault;
using contract::require;
using json::Value;

// It goes before the table's name in the "pair" call, both at first enrolment and when
// refresh_local pairs again, so the two pairings send the same form of name.
constexpr const char* kPairingPrefix = "Centro QA · ";

// The pairing code as typed, without its spaces.
std::string pairing_code(const Value& body) {
  const Value code = json::member_or_null(body, "code");
  // A code sent as a JSON number is written out as its digits, so 123456 and "123 456" both end as
  // "123456". A missing code becomes empty text and is still sent, which leaves the refusal to the
  // table.
  std::string text = code.is_null() ? "" : code.is_string() ? code.get<std::string>() : code.dump();
  std::erase(text, ' ');
  return text;
}

// The host of a base address: what lies between "://" and the port.
std::string host_of(const std::string& address) {
  std::string rest =
      address.substr(address.find("://") == std::string::npos ? 0 : address.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  // The cut is at the last colon, so a bracketed IPv6 host followed by a port keeps its own
  // colons. Text without a colon is returned whole.
  return rest.substr(0, rest.rfind(':') == std::string::npos ? rest.size() : rest.rfind(':'));
}

}  // namespace

std::set<Value> CenterSession::configured_tables() {
  std::set<Value> tables;
  // Being a set, it holds a single null however many plain tables there are, so its size is not
  // the number of rows.
  for (const Value& row : sources()) tables.insert(json::member_or_null(row, "centralTableId"));
  return tables;
}

Value CenterSession::pinned_call(const Value& transport, const std::string& path,
                                 const std::optional<Value>& body, const std::string& token) {
  // The address comes from the table's own "tls-info": a central binding is
  // never made or renewed over plain HTTP, whatever it says.
  const Value pinned = transport;
  // The callable owns its copy of the transport and opens the connection with whatever timeout
  // upstream hands it. Callers leave the token empty for "info" and "pair", which run before the
  // table has issued one.
  return center_link::upstream(
      transport.at("address").get<std::string>(), path, body, token, center_link::kTableTimeout,
      [pinned](double timeout) { return center_link::pinned_connection(pinned, timeout); });
}

// A table met for enrolment, before anything is stored.
struct CenterSession::Enrolment {
  Value record;       // the new row so far: id, name and pinned transport
  std::string pin;    // the pin of its certificate
  Value paired;       // its "pair" answer
  std::string token;  // its pairing token, in clear
  Value identity;     // its "central-identity"
};

// The steps feed each other: pairing yields the device's identity, the account approves that
// identity, the registration names it, and the signed binding is compared with it. Each step
// throws on refusal, so append_record is reached only when all have passed.
Value CenterSession::enroll(const Value& body) {
  require(session().has_value(), 401, "LOGIN_REQUIRED", "Primero inicia sesión en el Centro QA");
  // One copy serves every step, so the scope, profile id and authority key stay the same
  // throughout even if the session's profile changes meanwhile.
  const Value copy = profile();
  const Value table_id = chosen_table(body, copy);
  // A logical table that already has a row is not registered a second time. Its local access is
  // renewed under the binding it holds, and the name in the body is ignored.
  for (const Value& row : sources())
    if (json::member_or_null(row, "centralTableId") == table_id) return refresh_local(body, row);

  Enrolment table = pair_new_table(body, copy);
  approve_mapping(table_id, table);
  const Value envelope = register_binding(table_id, table, copy);
  const Value binding = signed_table_binding(envelope, table_id, table, copy);

  Value& record = table.record;
  const Value& desc = table.identity;
  record["serverId"] = table.paired.at("serverId");
  record["tableId"] = table.paired.at("tableId");
  record["expires"] = table.paired.at("expires");
  // The token is in clear only in memory, because the pinned calls need it. The row receives what
  // protect returns.
  record["token"] = center.protect(table.token, false);
  record["centralTableId"] = table_id;
  record["centralInstallationId"] = desc.at("installationId");
  record["centralDeviceId"] = desc.at("deviceId");
  record["centralDeviceKey"] = desc.at("deviceKey");
  record["centralBindingId"] = binding.at("binding_id");
  // The whole signed envelope is kept, not just its content, because refresh_local verifies the
  // signature again before relying on it.
  record["centralBinding"] = envelope;
  center.append_record(std::move(record));
  return public_view();
}

Value CenterSession::chosen_table(const Value& body, const Value& copy) {
  // The scope is asked of the account on each enrolment instead of being taken from the saved
  // state, so a login that belongs to another scope stops here, before any contact with the table.
  const Value context = account("context");
  require(contract::json_equal(json::member_or_null(context, "scope"), copy.at("scope")), 403,
          "SCOPE_MISMATCH", "Ámbito de cuenta incorrecto");
  const Value table_id = json::member_or_null(body, "tableId");
  bool known = false;
  // A missing "tableId" reads as null, matches none of the listed ids and is refused with 422 like
  // an unknown one.
  for (const Value& id : copy.at("tableIds")) known = known || id == table_id;
  require(known, 422, "INVALID_TABLE", "Selecciona la mesa lógica QA");
  return table_id;
}

CenterSession::Enrolment CenterSession::pair_new_table(const Value& body, const Value& copy) {
  const Value given_name = json::member_or_null(body, "name");
  // A missing name passes this line and is refused below as empty, with 422. A name of another
  // JSON type, such as a number, is refused here as malformed input.
  if (!given_name.is_null() && !given_name.is_string()) throw InvalidValue("Nombre inválido");
  const std::string name =
      trim_unicode_space(given_name.is_string() ? given_name.get<std::string>() : "");
  // The limit applies after trimming and counts characters, not bytes: 60 letters "ñ" take 120
  // bytes in UTF-8 and are accepted, while 61 are refused.
  require(!name.empty() && character_count(name) <= 60, 422, "INVALID_NAME",
          "Escribe el nombre de la mesa");

  const std::string base = center_link::safe_base(json::member_or_null(body, "address"));
  // This call cannot be pinned, since it is the one that brings the certificate. It carries
  // neither the code nor a token; those travel only over the pinned connection built from its
  // answer.
  const Value info_tls = center_link::upstream(base, "tls-info");
  const std::string certificate = info_tls.at("certificate").get<std::string>();
  Enrolment table;
  // The pin is computed from the certificate itself, so it can later be compared with the pin the
  // table declares and the one the authority signs.
  table.pin = center_link::certificate_pin(certificate);
  const std::string address = info_tls.at("address").get<std::string>();
  // Only the hosts are compared, as text. The port may differ, since the HTTPS listener can have
  // its own: "mesa:8000" typed and "mesa:8443" answered both give "mesa".
  require(host_of(address) == host_of(base), 403, "ADDRESS_MISMATCH",
          "La dirección HTTPS no corresponde a la mesa elegida");
  // The row is started this early because it doubles as the transport of every pinned call that
  // follows.
  table.record = Value{{"id", uuid4()},
                       {"name", name},
                       {"address", address},
                       {"centralTLSCertificate", certificate},
                       {"centralTLSPin", table.pin}};

  const Value info = pinned_call(table.record, "info");
  table.paired = pinned_call(table.record, "pair",
                             Value{{"serverId", info.at("serverId")},
                                   {"code", pairing_code(body)},
                                   {"name", kPairingPrefix + name}});
  table.token = table.paired.at("token").get<std::string>();
  table.identity = pinned_call(table.record, "central-identity", std::nullopt, table.token);
  const Value& desc = table.identity;

  // One identifier in common is enough to refuse. A row without central ids yields null for them,
  // so in practice it is compared by its server id. The check comes after pairing because the
  // central ids are known only from "central-identity".
  for (const Value& row : sources()) {
    require(json::member_or_null(row, "centralInstallationId") != desc.at("installationId") &&
                json::member_or_null(row, "centralDeviceId") != desc.at("deviceId") &&
                json::member_or_null(row, "serverId") != table.paired.at("serverId"),
            409, "DUPLICATE_DEVICE", "Este equipo ya está vinculado con otra mesa del Centro");
  }
  // The pin the table declares must be that of the certificate the connection was pinned to;
  // otherwise the identity would belong to a different TLS endpoint than the one spoken to.
  require(desc.at("profileId") == copy.at("profileId") && desc.at("tlsSpkiSha256") == table.pin,
          403, "PROFILE_MISMATCH", "La mesa tiene otro perfil o certificado QA");
  return table;
}

void CenterSession::approve_mapping(const Value& table_id, const Enrolment& table) {
  const Value& desc = table.identity;
  const Value challenge =
      account("mappings/challenge", Value{{"tableId", table_id},
                                          {"installationId", desc.at("installationId")},
                                          {"deviceId", desc.at("deviceId")},
                                          {"deviceKey", desc.at("deviceKey")}});
  // The account's challenge is passed on whole, and the table answers with proof fields. These are
  // copied under their own names beside the original payload, so the account can match the proof
  // to what it issued.
  const Value proofs = pinned_call(table.record, "central-map-proof", challenge, table.token);
  Value approval{{"payload", challenge.at("payload")}};
  for (const auto& [field, value] : proofs.items()) approval[field] = value;
  account("mappings/approve", approval);
}

Value CenterSession::register_binding(const Value& table_id, const Enrolment& table,
                                      const Value& copy) {
  const Value& desc = table.identity;
  // Built once and then used for the digest, the table's proof and the final post. A second call
  // to mutation would bring another operation id, and the challenge would no longer match the
  // body.
  const Value registration = mutation(Value{{"scope", copy.at("scope")},
                                            {"table_id", table_id},
                                            {"installation_id", desc.at("installationId")},
                                            {"device_id", desc.at("deviceId")},
                                            {"device_key", desc.at("deviceKey")},
                                            {"tls_spki_sha256", table.pin},
                                            {"mini_challenge_id", desc.at("miniChallengeId")}});
  // The challenge is opened for the table's key, not the Center's, and is tied to this method,
  // target, body and operation. The digest is taken over the canonical form, so it does not depend
  // on how the JSON is laid out.
  const Value opened =
      client_->raw("POST", "/challenges",
                   Value{{"requester_key_id", desc.at("deviceKey").at("key_id")},
                         {"grant_id", nullptr},
                         {"method", "POST"},
                         {"target", "/table-bindings"},
                         {"body_sha256", contract::digest(contract::canonical(registration))},
                         {"operation_id", registration.at("operation_id")},
                         {"instance_id", nullptr},
                         {"session_id", nullptr}});
  const Value proof_headers =
      pinned_call(table.record, "central-register-proof",
                  Value{{"body", registration}, {"challenge", opened}}, table.token);

  http::Headers headers;
  for (const auto& [header, value] : proof_headers.items())
    headers.set(header, value.get<std::string>());
  // The request speaks for two parties: the table through its proof headers and the signed-in
  // owner through these.
  for (const auto& [header, value] : client_->owner_headers(*session())) headers.set(header, value);
  headers.set("Content-Type", "application/json");
  return client_->raw("POST", "/table-bindings", registration, headers).at("binding");
}

Value CenterSession::signed_table_binding(const Value& envelope, const Value& table_id,
                                          const Enrolment& table, const Value& copy) {
  const Value& desc = table.identity;
  // The key comes from the local profile, never from the answer, and the type name keeps an
  // envelope signed for another purpose from passing as a table binding. The schema check follows,
  // before any field is read.
  const Value binding =
      contract::verify(envelope, copy.at("authorityPublicKey"), "zivora.table-binding.v1");
  contract::validate("table_binding", binding);
  // A good signature proves only who issued the binding. A genuine one for another table or device
  // would pass it, so every field is compared with what was asked for.
  require(contract::json_equal(binding.at("scope"), copy.at("scope")) &&
              binding.at("table_id") == table_id &&
              binding.at("installation_id") == desc.at("installationId") &&
              binding.at("device_id") == desc.at("deviceId") &&
              contract::json_equal(binding.at("device_key"), desc.at("deviceKey")) &&
              binding.at("tls_spki_sha256") == table.pin,
          403, "SCOPE_MISMATCH", "El vínculo recibido no corresponde a la mesa");
  return binding;
}

CenterSession::Repaired CenterSession::pair_again(const Value& body, const Value& existing,
                                                  const Value& binding, const Value& profile,
                                                  const RepairTexts& texts) {
  const std::string base = center_link::safe_base(json::member_or_null(body, "address"));
  const Value info_tls = center_link::upstream(base, "tls-info");
  const std::string certificate = info_tls.at("certificate").get<std::string>();
  const std::string pin = center_link::certificate_pin(certificate);
  const std::string address = info_tls.at("address").get<std::string>();
  // Unlike a first enrolment, the expected pin and device are already known from the signed
  // binding, so a mismatch is refused before the pairing code leaves the Center. A table with a
  // new certificate key is refused here too.
  require(pin == binding.at("tls_spki_sha256") &&
              info_tls.at("deviceId") == binding.at("device_id") &&
              host_of(address) == host_of(base),
          403, "DEVICE_MISMATCH", "El código debe pertenecer al mismo equipo autorizado");
  Repaired repaired;
  repaired.transport =
      Value{{"address", address}, {"centralTLSCertificate", certificate}, {"centralTLSPin", pin}};

  const Value info = pinned_call(repaired.transport, "info");
  // Checked before "pair", so the code is not sent to another table server running on the same
  // device.
  require(info.at("serverId") == existing.at("serverId"), 403, "DEVICE_MISMATCH", texts.moved);
  repaired.paired =
      pinned_call(repaired.transport, "pair",
                  Value{{"serverId", info.at("serverId")},
                        {"code", pairing_code(body)},
                        {"name", texts.name_prefix + existing.at("name").get<std::string>()}});
  repaired.token = repaired.paired.at("token").get<std::string>();
  repaired.identity =
      pinned_call(repaired.transport, "central-identity", std::nullopt, repaired.token);
  const Value& desc = repaired.identity;
  // The device id in "tls-info" came over an unpinned call. Here the identity is read again over
  // the pinned connection with the new token, and all of it must match the binding.
  require(desc.at("profileId") == profile.at("profileId") &&
              desc.at("installationId") == binding.at("installation_id") &&
              desc.at("deviceId") == binding.at("device_id") &&
              contract::json_equal(desc.at("deviceKey"), binding.at("device_key")) &&
              desc.at("tlsSpkiSha256") == pin,
          403, "DEVICE_MISMATCH", texts.changed);
  return repaired;
}

Value CenterSession::refresh_local(const Value& body, const Value& existing) {
  // The permission is checked for this row before any network call, so a refusal leaves the table
  // uncontacted.
  center.require_authority("broadcast.devices.manage", existing);
  const Value copy = profile();
  // The saved envelope is verified again on each renewal, because its pin, device and key become
  // the expected values in pair_again.
  const Value binding = contract::verify(existing.at("centralBinding"),
                                         copy.at("authorityPublicKey"), "zivora.table-binding.v1");
  const Repaired repaired =
      pair_again(body, existing, binding, copy,
                 {kPairingPrefix, "La instalación local cambió; revisa su vinculación",
                  "La identidad de la mesa cambió; no se renovó su acceso"});

  // Only the address, certificate, pin, expiry and token are handed over for renewal. The row's
  // ids and signed binding are not among them, since pair_again has just shown that they still
  // hold.
  Value renewed = repaired.transport;
  renewed["expires"] = repaired.paired.at("expires");
  renewed["token"] = center.protect(repaired.token, false);
  // The row was read before the network calls and may have been removed since. A false answer is
  // raised as an error, so the caller is not shown a renewal that did not happen.
  if (!center.renew_record(existing.at("id").get<std::string>(), renewed))
    throw std::runtime_error("la mesa ya no está en el Centro");
  return public_view();
}

}  // namespace zivora::center
