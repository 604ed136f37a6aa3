// The two proofs with which a table lets a Center bind it on the central
// platform: both keys of the table sign a mapping record the authority
// asked for, and the device key and the installation's identity sign the
// Center's table-binding request.
#include <cmath>
#include <regex>

#include "contract/identity/base64.h"
#include "contract/identity/installation_identity.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema_check.h"
#include "platform/errors.h"
#include "table/center_bridge/table_center_link.h"
#include "table/store/store_core.h"

namespace zivora::center_bridge {
namespace {

using contract::Fault;
using contract::json_among;
using contract::json_equal;

constexpr const char* kChallengeKind = "zivora.center.mapping-challenge.v1";
constexpr const char* kMappingKind = "zivora.center.mapping-proof.v1";
constexpr const char* kPlatform = "korvane-platform";
constexpr const char* kBindingTarget = "/table-bindings";
// A challenge may come from a clock slightly ahead; never one far ahead.
constexpr std::int64_t kAheadSeconds = 2;
constexpr std::int64_t kChallengeLife = 60;
constexpr double kRegistrationWindow = 60;

// A member of an object, null when it is missing (so that it fails an
// equality with a present value). A value that is no object is an error.
json::Value member(const json::Value& object, const char* name) {
  if (!object.is_object()) throw TypeError("Se esperaba un objeto JSON");
  const auto found = object.find(name);
  return found == object.end() ? json::Value() : *found;
}

void refuse_proof(bool ok, const char* message) {
  if (!ok) throw Fault(403, "INVALID_PROOF", message);
}

bool whole(const json::Value& value) { return value.is_number_integer(); }

std::int64_t whole_value(const json::Value& value) {
  return value.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          value.get<std::uint64_t>(), INT64_MAX))
                                    : value.get<std::int64_t>();
}

// 32 hex digits, bare or in the usual 8-4-4-4-12 groups.
bool uuid_text(const json::Value& value) {
  static const std::regex bare("[0-9a-fA-F]{32}");
  static const std::regex grouped(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return std::regex_match(text, bare) || std::regex_match(text, grouped);
}

}  // namespace

json::Value TableCenterLink::mapping_proof(const json::Value& grant,
                                           const json::Value& challenge) const {
  permitted(grant);

  const json::Value& envelope = challenge.at("authorityProof");
  refuse_proof(envelope.is_object() && envelope.size() == 3 && envelope.contains("protected") &&
                   envelope.contains("signature") && envelope.contains("payload"),
               "Desafío inválido");

  const json::Value& authority = profile_.at("authorityPublicKey");
  const std::string& protected_text = envelope.at("protected").get_ref<const std::string&>();
  const json::Value header = contract::parse(contract::unb64(protected_text));
  refuse_proof(json_equal(header, json::Value{{"alg", "EdDSA"},
                                              {"kid", authority.at("key_id")},
                                              {"typ", kChallengeKind}}),
               "Emisor de desafío no aprobado");

  const json::Value& payload = envelope.at("payload");
  const std::string signed_text =
      protected_text + "." + contract::b64(contract::canonical(payload));
  if (!contract::ed25519_verifies(
          contract::unb64(authority.at("public_key").get_ref<const std::string&>()), signed_text,
          contract::unb64(envelope.at("signature").get_ref<const std::string&>())))
    throw InvalidValue("Firma del desafío rechazada");

  const std::optional<std::string> bytes =
      identity::decode_strict_base64(challenge.at("canonicalBase64").get_ref<const std::string&>());
  if (!bytes) throw InvalidValue("canonicalBase64 no es base64 estándar");
  const json::Value& record = challenge.at("payload");
  refuse_proof(*bytes == contract::canonical(record) &&
                   json_equal(member(payload, "mapping_sha256"), contract::digest(*bytes)),
               "El desafío fue alterado");

  const identity::InstallationIdentity& installation = *store_.installation_identity;
  const json::Value issued = member(payload, "issued_at");
  const json::Value expires = member(payload, "expires_at");
  const auto window_ok = [&] {
    if (!json_equal(member(payload, "kind"), kChallengeKind) ||
        !json_equal(member(payload, "issuer"), kPlatform) ||
        !json_equal(member(payload, "scope"), profile_.at("scope")))
      return false;
    const json::Value audience = member(payload, "audience");
    if (!audience.is_array() || audience.size() != 1 ||
        !json_equal(audience[0], "zivora-mini:" + installation.installation_id()))
      return false;
    if (!whole(issued) || !whole(expires)) return false;
    const std::int64_t issued_at = whole_value(issued);
    const std::int64_t expires_at = whole_value(expires);
    if (static_cast<double>(issued_at) > clock_() + kAheadSeconds) return false;
    const double now = clock_();
    return now < static_cast<double>(expires_at) && expires_at - issued_at <= kChallengeLife;
  };
  refuse_proof(window_ok(), "Desafío vencido o fuera de ámbito");

  const std::string machine_key = installation.identity().describe().at("keyId");
  const json::Value device_key = key_->public_record();
  if (!json_equal(member(payload, "installation_id"), installation.installation_id()) ||
      !json_equal(member(payload, "machine_key_id"), machine_key) ||
      !json_equal(member(payload, "device_id"), device_) ||
      !json_equal(member(payload, "device_key"), device_key) ||
      !json_among(profile_.at("tableIds"), member(payload, "table_id")))
    throw Fault(403, "SCOPE_MISMATCH", "El desafío no corresponde a esta mesa");

  static constexpr std::pair<const char*, const char*> kRepeated[] = {
      {"installationId", "installation_id"},
      {"machineKeyId", "machine_key_id"},
      {"deviceId", "device_id"},
      {"deviceKey", "device_key"},
      {"tableId", "table_id"},
      {"challengeId", "challenge_id"},
      {"issuedAt", "issued_at"},
      {"expiresAt", "expires_at"},
      {"nonce", "nonce"},
      {"scope", "scope"}};
  bool faithful = json_equal(member(record, "kind"), kMappingKind) &&
                  json_equal(member(record, "audience"), "korvane-private-commercial");
  for (const auto& [mine, theirs] : kRepeated) {
    faithful = faithful && json_equal(member(record, mine), member(payload, theirs));
  }
  refuse_proof(faithful, "Los datos del vínculo no coinciden");

  return {{"rsaProof", installation.identity().sign(*bytes)},
          {"edProof", identity::base64_encode(key_->sign_bytes(*bytes))}};
}

json::Value TableCenterLink::registration_proof(const json::Value& grant, const json::Value& body,
                                                const json::Value& challenge) const {
  const json::Value permission = permitted(grant);
  const identity::InstallationIdentity& installation = *store_.installation_identity;
  const json::Value expected = {
      {"scope", profile_.at("scope")},  {"installation_id", installation.installation_id()},
      {"device_id", device_},           {"device_key", key_->public_record()},
      {"tls_spki_sha256", tls_->pin()}, {"mini_challenge_id", permission.at("challenge")}};
  const auto in_scope = [&] {
    if (!body.is_object() || body.size() != expected.size() + 4) return false;
    for (const auto& [name, value] : expected.items()) {
      if (!json_equal(member(body, name.c_str()), value)) return false;
    }
    const json::Value revision = member(body, "expected_revision");
    const json::Value issued = member(body, "issued_at");
    return body.contains("operation_id") &&
           json_among(profile_.at("tableIds"), member(body, "table_id")) && whole(revision) &&
           (revision.is_number_unsigned() || revision.get<std::int64_t>() >= 0) && whole(issued) &&
           std::fabs(clock_() - static_cast<double>(whole_value(issued))) < kRegistrationWindow;
  };
  if (!in_scope()) throw Fault(403, "SCOPE_MISMATCH", "Registro técnico fuera de ámbito");
  if (!uuid_text(body.at("operation_id"))) throw InvalidValue("operation_id no es un UUID");

  const std::string body_sha = contract::digest(contract::canonical(body));
  const json::Value signed_headers = {{"content-type", "application/json"},
                                      {"origin", profile_.at("authorityOrigin")}};
  const json::Value proof = {
      {"kind", "zivora.possession.v1"},
      {"issuer", device_},
      {"audience", kPlatform},
      {"key_id", key_->kid()},
      {"grant_id", nullptr},
      {"grant_revision", nullptr},
      {"instance_id", nullptr},
      {"session_id", nullptr},
      {"operation_id", body.at("operation_id")},
      {"challenge_id", challenge.at("challenge_id")},
      {"nonce", challenge.at("nonce")},
      {"request_id", contract::uid()},
      {"method", "POST"},
      {"target", kBindingTarget},
      {"body_sha256", body_sha},
      {"headers_sha256", contract::digest(contract::canonical(signed_headers))}};

  json::Value link = {{"kind", "zivora.installation-link.v1"},
                      {"audience", kPlatform},
                      {"target", kBindingTarget},
                      {"alg", "RS256"},
                      {"machine_key_id", installation.identity().describe().at("keyId")},
                      {"installation_id", installation.installation_id()},
                      {"challenge_id", proof.at("challenge_id")},
                      {"nonce", proof.at("nonce")},
                      {"body_sha256", body_sha}};
  link["signature"] = installation.identity().sign(contract::canonical(link));

  return {{"X-Zivora-Proof", contract::b64(contract::canonical(key_->sign(proof)))},
          {"X-Zivora-Device-Id", device_},
          {"X-Zivora-Installation-Proof", contract::b64(contract::canonical(link))}};
}

}  // namespace zivora::center_bridge
