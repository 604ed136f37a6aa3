#include "contract/transmission_client/central_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/http_client.h"
#include "common/random.h"
#include "contract/identity/base64.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"

namespace zivora::authority {

using contract::Fault;
using contract::json_equal;
using contract::require;
using json::Value;

namespace {

constexpr std::size_t kMaxAnswer = 1048576;
constexpr std::size_t kGrantCacheBound = 64;
// One deadline for each exchange: connecting, the handshake, the request and
// the whole answer.
constexpr std::chrono::seconds kTimeout{10};

const char* const kUnavailable = "No se puede conectar con la autoridad aprobada";

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part of the URL, none when absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

bool lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// libcurl's form of the pin. A pin that is not lowercase hex stands for a
// digest no key has, so that every exchange fails its pin check.
std::string curl_pin(const std::string& pin) {
  std::string raw(32, '\0');
  if (lower_hex(pin)) {
    for (std::size_t i = 0; i < raw.size(); ++i)
      raw[i] = char(std::stoi(pin.substr(2 * i, 2), nullptr, 16));
  }
  return "sha256//" + identity::base64_encode(raw);
}

std::optional<std::string> text_member(const Value& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Deep equality of JSON values: members in any order, 1 equal to 1.0.

Value grant_payload(const Value* grant) {
  if (grant == nullptr || grant->empty()) return Value();
  return grant->at("payload");
}

}  // namespace

CentralClient::CentralClient(const std::string& origin, std::optional<std::filesystem::path> ca,
                             std::string pin, Value central_public, std::string device_id,
                             std::shared_ptr<const contract::Key> key,
                             std::optional<std::string> audience, bool system_tls) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, origin.c_str(), 0);
  if (parsed == CURLUE_BAD_PORT_NUMBER) throw std::invalid_argument("origin port is not a number");
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto path = url_part(url.get(), CURLUPART_PATH);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  const bool https =
      parsed == CURLUE_OK && scheme && *scheme == "https" && host && !host->empty() &&
      !url_part(url.get(), CURLUPART_USER) && !url_part(url.get(), CURLUPART_PASSWORD) &&
      (!path || *path == "/" || path->empty()) && !url_part(url.get(), CURLUPART_QUERY) &&
      !url_part(url.get(), CURLUPART_FRAGMENT) && origin.find('#') == std::string::npos &&
      origin.find('?') == std::string::npos;
  require(https, 422, "INVALID_ORIGIN", "Origen HTTPS requerido");
  require(pin.size() == 64, 422, "INVALID_PIN", "Pin aprobado requerido");
  origin_ =
      origin.size() > 1 && origin.back() == '/' ? origin.substr(0, origin.size() - 1) : origin;
  host_ = *host;
  std::transform(host_.begin(), host_.end(), host_.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  const auto port = url_part(url.get(), CURLUPART_PORT);
  port_ = port ? std::stoi(*port) : 0;
  if (port_ == 0) port_ = 443;
  ca_ = std::move(ca);
  pin_ = std::move(pin);
  central_public_ = std::move(central_public);
  central_public_sha256_ = contract::digest(contract::canonical(central_public_));
  device_id_ = std::move(device_id);
  key_ = std::move(key);
  require(system_tls != ca_.has_value(), 422, "INVALID_TLS_MODE",
          "Confianza HTTPS explícita requerida");
  system_tls_ = system_tls;
  audience_ = std::move(audience);
  curl_pin_ = curl_pin(pin_);
}

Value CentralClient::request(const std::string& method, const std::string& target, const Body& body,
                             const http::Headers& headers) const {
  require(!target.empty() && target[0] == '/' && target.rfind("//", 0) != 0 &&
              target.find_first_of("\r\n") == std::string::npos,
          422, "INVALID_TARGET", "Ruta inválida");
  http::ClientRequest exchange;
  exchange.method = method;
  exchange.url = "https://" + host_ + ":" + std::to_string(port_) + target;
  if (system_tls_) {
    http::trust_system(exchange);
  } else {
    exchange.ca_file = ca_->string();
  }
  exchange.pinned_public_key = curl_pin_;
  exchange.timeout = kTimeout;
  exchange.max_response_bytes = kMaxAnswer;
  if (body) exchange.headers.add("Content-Type", "application/json");
  for (const auto& [name, value] : headers) exchange.headers.set(name, value);
  if (body) exchange.body = contract::canonical(*body);

  http::ClientResponse answer;
  try {
    answer = http::fetch(exchange);
  } catch (const http::TransportError& error) {
    if (error.kind() == http::TransportError::Kind::kTooLarge) {
      throw Fault(502, "RESPONSE_TOO_LARGE", "Respuesta demasiado grande");
    }
    // A trust file that cannot be used is the installation's fault, not the
    // authority's: it stays the TLS library's own error.
    if (error.curl_code() == CURLE_SSL_CACERT_BADFILE) throw;
    if (error.curl_code() == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
      throw Fault(401, "UNAUTHENTICATED", "Pin TLS rechazado");
    }
    // Callers ride out "CENTRAL_UNAVAILABLE" as an outage: only what the
    // authority did may become it, never a request that could not be sent.
    // The origin was checked when the client was made, so an address the
    // library cannot read has a bad target.
    if (error.curl_code() == CURLE_URL_MALFORMAT)
      throw Fault(422, "INVALID_TARGET", "Ruta inválida");
    if (error.kind() == http::TransportError::Kind::kInvalid) throw;
    throw Fault(503, "CENTRAL_UNAVAILABLE", kUnavailable);
  }
  require(answer.status >= 200 && (answer.status < 300 || answer.status > 399), 502,
          "REDIRECT_REJECTED", "No se permiten redirecciones");
  const Value object = contract::parse(answer.body);
  if (answer.status >= 400) {
    const Value error = object.is_object() ? object.value("error", Value()) : Value();
    throw Fault(answer.status, text_member(error, "code").value_or("CENTRAL_REJECTED"),
                text_member(error, "message").value_or("La autoridad rechazó la solicitud"));
  }
  require(object.is_object(), 502, "INVALID_RESPONSE", "Respuesta inválida");
  return object;
}

Value CentralClient::raw(const std::string& method, const std::string& target, const Body& body,
                         const http::Headers& headers) const {
  return request(method, std::string(contract::PREFIX) + target, body, headers);
}

http::Headers CentralClient::prepare(const std::string& method, const std::string& target,
                                     const Body& body, const Value* grant,
                                     const http::Headers& extra_headers) const {
  http::Headers outgoing;
  if (body) outgoing.add("Content-Type", "application/json");
  for (const auto& [name, value] : extra_headers) outgoing.set(name, value);
  const std::string body_sha256 =
      contract::digest(body ? contract::canonical(*body) : std::string());
  const Value payload = grant_payload(grant);
  const Value grant_id = payload.is_null() ? Value() : payload.at("grant_id");
  Value operation_id;
  if (body && body->is_object() && !body->empty())
    operation_id = body->value("operation_id", Value());

  const Value challenge_request = {{"requester_key_id", key_->kid()},
                                   {"grant_id", grant_id},
                                   {"method", method},
                                   {"target", target},
                                   {"body_sha256", body_sha256},
                                   {"operation_id", operation_id},
                                   {"instance_id", nullptr},
                                   {"session_id", nullptr}};
  const Value challenge = raw("POST", "/challenges", challenge_request);
  const auto challenge_id = text_member(challenge, "challenge_id");
  const auto nonce = text_member(challenge, "nonce");
  require(challenge_id && nonce, 502, "INVALID_RESPONSE", "Respuesta inválida");

  Value covered = Value::object();
  for (const auto& [name, value] : outgoing) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "content-type" || lower == "range" || lower == "origin") covered[lower] = value;
  }
  const Value proof = {{"kind", "zivora.possession.v1"},
                       {"issuer", device_id_},
                       {"audience", "korvane-platform"},
                       {"key_id", key_->kid()},
                       {"grant_id", grant_id},
                       {"grant_revision", payload.is_null() ? Value() : payload.at("revision")},
                       {"instance_id", nullptr},
                       {"session_id", nullptr},
                       {"operation_id", operation_id},
                       {"challenge_id", *challenge_id},
                       {"nonce", *nonce},
                       {"request_id", contract::uid()},
                       {"method", method},
                       {"target", target},
                       {"body_sha256", body_sha256},
                       {"headers_sha256", contract::digest(contract::canonical(covered))}};
  outgoing.add("X-Zivora-Proof", contract::b64(contract::canonical(key_->sign(proof))));
  outgoing.add("X-Zivora-Device-Id", device_id_);
  if (!grant_id.is_null()) outgoing.add("X-Zivora-Grant-Id", grant_id.get<std::string>());
  return outgoing;
}

Value CentralClient::call(const std::string& method, const std::string& target, const Body& body,
                          const Value* grant) const {
  return raw(method, target, body, prepare(method, target, body, grant));
}

http::Headers CentralClient::owner_headers(const OwnerSession& session) const {
  return {{"Cookie", "korvane_session=" + session.token},
          {"Origin", origin_},
          {"X-CSRF-Token", session.csrf}};
}

Value CentralClient::owner_call(const std::string& method, const std::string& target,
                                const Body& body, const OwnerSession& session) const {
  return raw(method, target, body, prepare(method, target, body, nullptr, owner_headers(session)));
}

bool CentralClient::snapshot_time_valid(const Value& state, contract::Clock& clock) {
  const double issued_at = state.at("issued_at").get<double>();
  double now = clock.now();
  const double delay = issued_at - now;
  if (delay > 0 && delay <= 1) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    now = clock.now();
  }
  return issued_at <= now && now < state.at("expires_at").get<double>();
}

void CentralClient::assert_snapshot_progress(const Value* old, const Value& current) {
  if (old == nullptr) return;
  require(json_equal(current.at("scope"), old->at("scope")), 403, "SCOPE_MISMATCH",
          "Snapshot scope changed");
  require(current.at("security_epoch").get<std::int64_t>() >=
                  old->at("security_epoch").get<std::int64_t>() &&
              current.at("center_epoch").get<std::int64_t>() >=
                  old->at("center_epoch").get<std::int64_t>(),
          409, "EPOCH_CONFLICT", "C authority moved backward");
  const auto revision = current.at("snapshot_revision").get<std::int64_t>();
  const auto old_revision = old->at("snapshot_revision").get<std::int64_t>();
  require(revision >= old_revision, 409, "REVISION_CONFLICT", "Snapshot moved backward");
  if (revision == old_revision) {
    for (const char* list : {"active_grant_revisions", "tombstones", "binding_revisions"}) {
      require(json_equal(current.at(list), old->at(list)), 409, "REVISION_CONFLICT",
              "Conflicting snapshot contents");
    }
  }
}

Value CentralClient::checkpoint(const Value& scope, std::shared_ptr<contract::Clock> clock,
                                std::int64_t previous_security_epoch) {
  clock->invalidate();
  const Trust held = trust();
  if (held.security_snapshot) {
    require(json_equal(held.security_snapshot->at("scope"), scope), 403, "SCOPE_MISMATCH",
            "Checkpoint scope changed");
    previous_security_epoch = std::max(
        previous_security_epoch, held.security_snapshot->at("security_epoch").get<std::int64_t>());
  }
  std::pair<Value, std::shared_ptr<const Value>> accepted;
  try {
    accepted = checkpoint_exchange(scope, *clock, previous_security_epoch);
  } catch (...) {
    clock->invalidate();
    throw;
  }
  platform::LockGuard lock(trust_lock_);
  trust_.clock = std::move(clock);
  trust_.security_snapshot = std::move(accepted.second);
  return std::move(accepted.first);
}

std::pair<Value, std::shared_ptr<const Value>> CentralClient::checkpoint_exchange(
    const Value& scope, contract::Clock& clock, std::int64_t previous_security_epoch) {
  const std::string nonce = contract::b64(random_bytes(32));
  const std::int64_t generation = clock.generation();
  const Value body = {{"scope", scope},
                      {"boot_id", clock.boot_id()},
                      {"request_nonce", nonce},
                      {"previous_security_epoch", previous_security_epoch}};
  const http::Headers headers = prepare("POST", "/boot-checkpoints", body);
  const double sent = clock.mono()();
  const Value answer = raw("POST", "/boot-checkpoints", body, headers);
  require(answer.contains("anchor") && answer.contains("security_state"), 502, "INVALID_RESPONSE",
          "Respuesta inválida");
  const std::string audience = audience_ && !audience_->empty()
                                   ? *audience_
                                   : "zivora-center:" + scope.at("center_id").get<std::string>();
  clock.anchor(answer.at("anchor"), central_public_, audience, nonce, sent, generation);
  const Value anchor = answer.at("anchor").at("payload");
  const Value state =
      contract::verify(answer.at("security_state"), central_public_, "zivora.security-state.v1");
  contract::validate("security_state", state);
  require(json_equal(state.at("scope"), scope) &&
              contract::json_among(state.at("audience"), audience) &&
              snapshot_time_valid(state, clock) &&
              json_equal(state.at("security_epoch"), anchor.at("security_epoch")) &&
              json_equal(state.at("center_epoch"), anchor.at("center_epoch")),
          403, "SCOPE_MISMATCH", "C checkpoint snapshot rejected");
  const Trust held = trust();
  assert_snapshot_progress(held.security_snapshot.get(), state);
  return {answer, std::make_shared<const Value>(state)};
}

CentralClient::Trust CentralClient::trust() const {
  platform::LockGuard lock(trust_lock_);
  return trust_;
}

void CentralClient::restore(Trust trust) {
  platform::LockGuard lock(trust_lock_);
  trust_ = std::move(trust);
}

CentralClient::Trust CentralClient::ready_trust(const char* message) const {
  Trust held = trust();
  require(held.clock && held.clock->ready() && held.security_snapshot, 503, "CLOCK_UNTRUSTED",
          message);
  return held;
}

Value CentralClient::refresh_security(const Value& grant) {
  const Trust held = ready_trust("C checkpoint required");
  const Value payload = grant_payload(&grant);
  const Value& scope = payload.at("scope");
  const std::string target =
      "/security-state?center_id=" + scope.at("center_id").get<std::string>() +
      "&cursor=" + held.security_snapshot->at("cursor").get<std::string>();
  const Value answer = call("GET", target, std::nullopt, &grant);
  require(answer.contains("security_state"), 502, "INVALID_RESPONSE", "Respuesta inválida");
  const Value state =
      contract::verify(answer.at("security_state"), central_public_, "zivora.security-state.v1");
  contract::validate("security_state", state);
  const Value center = "zivora-center:" + scope.at("center_id").get<std::string>();
  require(json_equal(state.at("scope"), held.security_snapshot->at("scope")) &&
              contract::json_among(state.at("audience"), center) &&
              snapshot_time_valid(state, *held.clock),
          403, "SCOPE_MISMATCH", "Security state scope rejected");
  assert_snapshot_progress(held.security_snapshot.get(), state);
  platform::LockGuard lock(trust_lock_);
  trust_.security_snapshot = std::make_shared<const Value>(state);
  return answer;
}

Value CentralClient::renew(const Value& grant) {
  const Trust held = ready_trust("C checkpoint required before renewal");
  const Value payload = grant_payload(&grant);
  const Value body = {{"operation_id", contract::uid()},
                      {"expected_revision", payload.at("revision")},
                      {"issued_at", std::int64_t(held.clock->now())},
                      {"grant_id", payload.at("grant_id")}};
  const Value answer =
      call("POST", "/grants/" + payload.at("grant_id").get<std::string>() + "/renew", body);
  require(answer.contains("grant"), 502, "INVALID_RESPONSE", "Respuesta inválida");
  const Value renewed =
      contract::verify(answer.at("grant"), central_public_, "zivora.central-access.v1");
  contract::validate("central_grant", renewed);
  require(
      json_equal(renewed.at("grant_id"), payload.at("grant_id")) &&
          json_equal(renewed.at("scope"), payload.at("scope")) &&
          json_equal(renewed.at("subject").at("key"), key_->public_record()) &&
          renewed.at("revision").get<std::int64_t>() > payload.at("revision").get<std::int64_t>(),
      403, "SCOPE_MISMATCH", "Renewal authority mismatch");
  return answer;
}

Value CentralClient::assert_grant(const Value& document) {
  return assert_grant(document, contract::digest(contract::canonical(document)));
}

Value CentralClient::assert_grant(const Value& document, const std::string& document_sha256) {
  const Trust held = ready_trust("C checkpoint required");
  const auto cache_key = std::make_pair(central_public_sha256_, document_sha256);
  Value grant;
  {
    platform::LockGuard lock(grants_lock_);
    const auto cached = verified_grants_.find(cache_key);
    if (cached != verified_grants_.end()) grant = cached->second;
  }
  if (grant.is_null()) {
    grant = contract::verify(document, central_public_, "zivora.central-access.v1");
    contract::validate("central_grant", grant);
    platform::LockGuard lock(grants_lock_);
    if (verified_grants_.size() >= kGrantCacheBound) verified_grants_.clear();
    verified_grants_[cache_key] = grant;
  }
  const Value& state = *held.security_snapshot;
  const double now = held.clock->now();
  require(json_equal(grant.at("scope"), state.at("scope")), 403, "SCOPE_MISMATCH",
          "Grant scope mismatch");
  require(now < state.at("expires_at").get<double>() &&
              grant.at("not_before").get<double>() <= now &&
              now < grant.at("expires_at").get<double>(),
          401, "GRANT_EXPIRED", "Authority expired");
  require(json_equal(grant.at("security_epoch"), state.at("security_epoch")) &&
              json_equal(grant.at("center_epoch"), state.at("center_epoch")),
          409, "EPOCH_CONFLICT", "Grant epoch retired");
  std::map<std::string, Value> revisions;
  for (const auto& entry : state.at("active_grant_revisions")) {
    revisions[entry.at("grant_id").get<std::string>()] = entry.at("revision");
  }
  const auto listed = revisions.find(grant.at("grant_id").get<std::string>());
  require(listed != revisions.end() && json_equal(listed->second, grant.at("revision")), 403,
          "GRANT_REVOKED", "Grant missing/stale in C snapshot");
  for (const auto& tombstone : state.at("tombstones")) {
    const Value& target = tombstone.at("target_id");
    require(!json_equal(target, grant.at("grant_id")) &&
                !json_equal(target, grant.at("subject").at("device_id")) &&
                !json_equal(target, grant.at("scope").at("center_id")),
            403, "GRANT_REVOKED", "C tombstone applies");
  }
  return grant;
}

}  // namespace zivora::authority
