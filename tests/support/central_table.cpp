#include "support/central_table.h"

#include <algorithm>

#include "common/random.h"
#include "contract/identity/base64.h"
#include "contract/transmission_contract/device_key.h"
#include "contract/transmission_contract/device_tls.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"

namespace zivora::testing {
namespace {

using json::Value;

constexpr std::string_view kPrefix = "/api/v1/obs-local/";

std::string passthrough(std::string_view value, bool) { return std::string(value); }

struct Refused {
  int status;
  std::string message;
};

void refuse_unless(bool condition, int status, const std::string& message) {
  if (!condition) throw Refused{status, message};
}

}  // namespace

CentralTable::CentralTable(std::filesystem::path folder, std::string authority_origin,
                           json::Value authority_public)
    : options_{std::move(folder), std::move(authority_origin), std::move(authority_public)},
      key_(std::make_unique<contract::DeviceKey>(options_.folder / "table-key.json", passthrough)),
      tls_(std::make_unique<contract::DeviceTLS>(options_.folder / "table-tls.json", passthrough)),
      installation_id_("installation-" + uuid4()),
      device_id_("mini-" + uuid4()),
      mini_challenge_id_("mini-challenge-" + uuid4()),
      server_id_("server-" + uuid4()) {
  http::ServerOptions plain;
  plain.host = "127.0.0.1";
  plain.log = [](const std::string&) {};
  plain_ = std::make_unique<http::Server>(
      plain, [this](http::Request& q, http::Response& r) { serve(q, r); });
  http::ServerOptions secure = plain;
  secure.tls = tls_->context("127.0.0.1");
  secure_ = std::make_unique<http::Server>(
      secure, [this](http::Request& q, http::Response& r) { serve(q, r); });
  plain_->start();
  secure_->start();
}

// The listeners' handlers use the members below them: each goes, waiting for
// its handlers, before they do.
CentralTable::~CentralTable() {
  secure_.reset();
  plain_.reset();
}

std::string CentralTable::new_code() {
  const std::string digits = random_digits(8);
  std::lock_guard guard(mutex_);
  codes_.push_back(digits);
  return digits.substr(0, 4) + " " + digits.substr(4);
}

std::string CentralTable::base() const { return "127.0.0.1:" + std::to_string(plain_->port()); }

std::string CentralTable::https_address() const {
  return "https://127.0.0.1:" + std::to_string(secure_->port());
}

std::string CentralTable::pin() const { return tls_->pin(); }

std::vector<std::string> CentralTable::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<std::string> CentralTable::pairing_names() const {
  std::lock_guard guard(mutex_);
  return names_;
}

void CentralTable::set_server_id(std::string id) {
  std::lock_guard guard(mutex_);
  server_id_ = std::move(id);
}

void CentralTable::set_profile_id(std::string id) {
  std::lock_guard guard(mutex_);
  options_.profile_id = std::move(id);
}

void CentralTable::set_announced_address(std::string address) {
  std::lock_guard guard(mutex_);
  options_.announced_address = std::move(address);
}

void CentralTable::set_tls_pin_override(std::optional<std::string> pin) {
  std::lock_guard guard(mutex_);
  pin_override_ = std::move(pin);
}

void CentralTable::serve(http::Request& request, http::Response& response) {
  int status = 200;
  Value body;
  try {
    body = answer(request, status);
  } catch (const Refused& refused) {
    status = refused.status;
    body = {{"error", refused.message}};
  } catch (const std::exception& error) {
    status = 400;
    body = {{"error", error.what()}};
  }
  response.send(status, {{"Content-Type", "application/json"}}, json::answer_text(body));
}

Value CentralTable::answer(const http::Request& request, int& status) {
  const std::string& path = request.path();
  refuse_unless(path.starts_with(kPrefix), 404, "Ruta desconocida");
  const std::string route = path.substr(kPrefix.size());
  const bool secure = request.local_port() == secure_->port();
  std::lock_guard guard(mutex_);
  calls_.push_back(route);
  if (route == "tls-info") {
    const std::string address =
        options_.announced_address.empty() ? https_address() : options_.announced_address;
    return {{"address", address},
            {"certificate", tls_->certificate("127.0.0.1")},
            {"deviceId", device_id_}};
  }
  refuse_unless(secure, 403, "La transmisión central requiere HTTPS");
  const Value body = request.body().empty() ? Value() : json::parse_strict(request.body());
  if (route == "info")
    return {{"serverId", server_id_},
            {"tableId", "mesa-local"},
            {"broadcastMode", "local-pilot"},
            {"centralContractEnabled", false}};
  if (route == "pair") {
    refuse_unless(body.value("serverId", Value()) == server_id_, 409,
                  "Selecciona de nuevo el equipo correcto");
    const std::string code = body.value("code", std::string());
    const auto found = std::find(codes_.begin(), codes_.end(), code);
    refuse_unless(found != codes_.end(), 401, "Código inválido o usado");
    codes_.erase(found);
    names_.push_back(body.value("name", std::string()));
    const std::string token = random_token();
    tokens_.push_back(token);
    return {{"id", "client-" + uuid4()},
            {"token", token},
            {"expires", 4102444800},
            {"tableId", "mesa-local"},
            {"serverId", server_id_}};
  }
  const std::string authorization = request.header("Authorization");
  const bool paired =
      authorization.starts_with("Bearer ") &&
      std::find(tokens_.begin(), tokens_.end(), authorization.substr(7)) != tokens_.end();
  refuse_unless(paired, 401, "Credencial requerida");
  if (route == "central-identity")
    return {{"profileId", options_.profile_id},
            {"installationId", installation_id_},
            {"deviceId", device_id_},
            {"deviceKey", key_->public_record()},
            {"tlsSpkiSha256", pin_override_.value_or(tls_->pin())},
            {"miniChallengeId", mini_challenge_id_}};
  if (route == "central-map-proof") {
    const Value challenge = contract::verify(body.at("authorityProof"), options_.authority_public,
                                             "zivora.center.mapping-challenge.v1");
    const std::optional<std::string> bytes =
        identity::decode_strict_base64(body.at("canonicalBase64").get<std::string>());
    refuse_unless(bytes && contract::digest(*bytes) == challenge.at("mapping_sha256") &&
                      challenge.at("device_id") == device_id_ &&
                      challenge.at("installation_id") == installation_id_,
                  403, "El desafío no corresponde a esta mesa");
    // This stand-in table has no machine key: its machine proof is a
    // placeholder that only the stand-in authority accepts.
    return {{"rsaProof", identity::base64_encode("stand-in machine proof")},
            {"edProof", identity::base64_encode(key_->sign_bytes(*bytes))}};
  }
  if (route == "central-register-proof") {
    const Value& registration = body.at("body");
    const Value& challenge = body.at("challenge");
    refuse_unless(registration.at("installation_id") == installation_id_ &&
                      registration.at("device_id") == device_id_ &&
                      registration.at("device_key") == key_->public_record() &&
                      registration.at("tls_spki_sha256") == tls_->pin() &&
                      registration.at("mini_challenge_id") == mini_challenge_id_,
                  403, "El registro no corresponde a esta mesa");
    const Value covered = {{"content-type", "application/json"},
                           {"origin", options_.authority_origin}};
    const Value proof = {{"kind", "zivora.possession.v1"},
                         {"issuer", device_id_},
                         {"audience", "korvane-platform"},
                         {"key_id", key_->kid()},
                         {"grant_id", nullptr},
                         {"grant_revision", nullptr},
                         {"instance_id", nullptr},
                         {"session_id", nullptr},
                         {"operation_id", registration.at("operation_id")},
                         {"challenge_id", challenge.at("challenge_id")},
                         {"nonce", challenge.at("nonce")},
                         {"request_id", contract::uid()},
                         {"method", "POST"},
                         {"target", "/table-bindings"},
                         {"body_sha256", contract::digest(contract::canonical(registration))},
                         {"headers_sha256", contract::digest(contract::canonical(covered))}};
    return {{"X-Zivora-Proof", contract::b64(contract::canonical(key_->sign(proof)))},
            {"X-Zivora-Device-Id", device_id_},
            {"X-Zivora-Installation-Proof", installation_id_}};
  }
  if (route == "prepare") return {{"recording", true}};
  if (route == "state") return {{"ok", true}, {"serverId", server_id_}};
  if (route == "release") return Value::object();
  status = 404;
  return {{"error", "Ruta desconocida"}};
}

}  // namespace zivora::testing
