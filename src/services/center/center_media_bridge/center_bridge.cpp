/*
 * Builds the headers that let one Center request through a table's bridge routes. headers() takes
 * the session's two grants, reuses or opens a channel for the table and action, adds a micro grant
 * when there is no body, and signs a proof last. Opening runs through open(), proof(), raw() and
 * accept(), and a channel is cached only after accept() has passed its acknowledgment. A call that
 * opens a channel makes three table exchanges (challenge, open, challenge), and a call on a cached
 * channel makes one. The cached channels, the unacknowledged open requests and the grant
 * fingerprint are shared between calls under one lock.
 */
#include "services/center/center_media_bridge/center_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "contract/center_link/center_error.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"

namespace zivora::center {

using contract::Fault;
using contract::json_equal;
using contract::require;
using json::Value;

namespace {

// raw() posts to this prefix and proof() signs it as part of the target, so both must build the
// path from the same constant.
const std::string kBase = "/api/v1/obs-local/";
const std::string kAckKind = "zivora.private-channel-ack.v1";
constexpr double kRawTimeout = 6;
constexpr std::size_t kRawLimit = 65537;
// Seconds a cached channel must still have. With an expiry at 100, a call at 95 reuses it and a
// call at 96 opens a new one.
constexpr double kRenewBefore = 5;
constexpr std::int64_t kMicroLife = 25;

std::string sha256_of(const Value& value) { return contract::digest(contract::canonical(value)); }

// Rounds down, so 1030.9 becomes 1030 and an expiry is never moved later.
std::int64_t whole(const Value& seconds) { return std::int64_t(std::floor(seconds.get<double>())); }

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The hash covers the whole signed envelope, not only its payload, so a grant signed anew under
// the same id and revision still gives a different reference if any of its bytes differ.
Value reference(const Value& document) {
  const Value& payload = document.at("payload");
  return {{"grant_id", payload.at("grant_id")},
          {"revision", payload.at("revision")},
          {"sha256", sha256_of(document)}};
}

}  // namespace

CenterBridge::CenterBridge(Native native, Connect connect)
    : native_(std::move(native)),
      connect_(std::move(connect)),
      instance_("execution-" + contract::uid()),
      session_("session-" + contract::uid()) {}

http::Headers CenterBridge::headers(const Value& row, const std::string& relative,
                                    const std::optional<Value>& body,
                                    const http::Headers& headers) {
  // Handlers are tried in order, so the three specific ones must stay ahead of std::exception.
  // Fault and CenterError reach the caller unchanged, while a JSON error such as a missing member
  // becomes a BridgeFailure.
  try {
    return produce(row, relative, body, headers);
  } catch (const Fault&) {
    throw;
  } catch (const center_link::CenterError&) {
    throw;
  } catch (const BridgeFailure&) {
    throw;
  } catch (const std::exception& error) {
    throw BridgeFailure(error.what());
  }
}

http::Headers CenterBridge::produce(const Value& row, const std::string& relative,
                                    const std::optional<Value>& body,
                                    const http::Headers& headers) {
  platform::LockGuard hold(lock_);
  // Both grants are read once per call and passed down, so the fingerprint, the open request, the
  // micro grant and the proof all speak of the same pair even if the session replaces them
  // meanwhile.
  const Value parent = native_.parent();
  const Value access = native_.access();
  require(parent.is_object() && access.is_object(), 403, "CENTRAL_SETUP_REQUIRED",
          "Bridge parents required");
  const double now = native_.clock->now();

  // Replay and live reads hold separate channels, because the action is part of the cache key and
  // is checked in the acknowledgment.
  const std::string action = relative.starts_with("clip/") ? "media.replay" : "media.live";
  const CacheKey key{row.at("id").get<std::string>(), action};
  const std::string fingerprint = this->fingerprint(parent, access);

  const auto cached = channels_.find(key);
  // Changed grants force a new channel even when the old one has time left. The test for end()
  // comes first because the other two dereference the iterator.
  if (cached == channels_.end() || cached->second.at("fingerprint") != fingerprint ||
      cached->second.at("ack").at("expires").get<double>() - now < kRenewBefore) {
    // If this throws, the old channel entry and the pending request both stay, so the next call
    // can repeat the same open.
    const Value ack = open(row, key, parent, access, headers, now);
    channels_[key] = {{"ack", ack}, {"fingerprint", fingerprint}};
    pending_.erase(key);
  }
  // Looked up again because `cached` may still be end() or point at nothing new after an open.
  const Value& ack = channels_.at(key).at("ack");
  const Value& context = ack.at("context");

  http::Headers answer = headers;
  answer.set("X-Zivora-Channel", context.at("channel_id").get<std::string>());
  if (!body) {
    answer.set("X-Zivora-Micro", contract::b64(contract::canonical(
                                     native_.key->sign(micro(row, ack, parent, access, action)))));
  }
  // Callers must have set Content-Type, Range and Origin before this call, since the proof signs
  // their values; changing one afterwards breaks the match.
  answer.set("X-Zivora-Proof",
             proof(row, relative, body ? "POST" : "GET", body, answer, context, parent));
  return answer;
}

std::string CenterBridge::fingerprint(const Value& parent, const Value& access) {
  // Equal values (members in the same order, numbers of equal value) have
  // one RFC 8785 form, hence one fingerprint.
  if (fingerprinted_.size() != 2 || fingerprinted_[0] != parent || fingerprinted_[1] != access) {
    Value grants = Value::array({parent, access});
    // The hash is stored before the grants it belongs to. If hashing throws, the old grants and
    // old fingerprint still match each other.
    fingerprint_ = sha256_of(grants);
    fingerprinted_ = std::move(grants);
  }
  return fingerprint_;
}

Value CenterBridge::open(const Value& row, const CacheKey& key, const Value& parent,
                         const Value& access, const http::Headers& caller, double now) {
  const Value members = {{"parent", parent},
                         {"access", access},
                         {"instance_id", instance_},
                         {"session_id", session_},
                         {"action", key.second}};
  // An open whose answer was lost, for example by a time-out, is sent again with the same
  // operation_id as long as the grants and ids are equal. Any difference makes a new request with
  // a new id. When nothing is pending, `unchanged` starts false and the && keeps the end iterator
  // from being dereferenced.
  auto pending = pending_.find(key);
  bool unchanged = pending != pending_.end();
  for (const auto& [name, value] : members.items())
    unchanged = unchanged && json_equal(pending->second.at(name), value);
  if (!unchanged) {
    Value request = members;
    request["operation_id"] = contract::uid();
    pending = pending_.insert_or_assign(key, std::move(request)).first;
  }
  const Value request = pending->second;

  http::Headers sent = {{"Authorization", caller.value("Authorization")},
                        {"Content-Type", "application/json"},
                        {"X-Zivora-Center", "1"}};
  // The request serves as body and as context, since it carries the instance_id and session_id
  // that proof() reads.
  const std::string proved = proof(row, "central-channel", "POST", request, sent, request, parent);
  sent.set("X-Zivora-Proof", proved);
  const Value answer = raw(row, "central-channel", request, sent);
  return accept(row, answer.at("ack"), request, proved, parent, access, key.second, now);
}

Value CenterBridge::accept(const Value& row, const Value& envelope, const Value& request,
                           const std::string& proof, const Value& parent, const Value& access,
                           const std::string& action, double now) {
  contract::validate("envelope", envelope);
  const Value& table_key = row.at("centralDeviceKey");
  // The signature is checked over this text exactly as received, not over a re-encoding of the
  // parsed header.
  const std::string& protected_text = envelope.at("protected").get_ref<const std::string&>();
  const Value header = contract::parse(contract::unb64(protected_text));
  require(json_equal(header,
                     Value{{"alg", "EdDSA"}, {"kid", table_key.at("key_id")}, {"typ", kAckKind}}),
          401, "UNAUTHENTICATED", "Bridge ack key/type rejected");
  const Value& payload = envelope.at("payload");
  const std::string signature =
      contract::unb64(envelope.at("signature").get_ref<const std::string&>());
  const std::string raw_key =
      contract::unb64(table_key.at("public_key").get_ref<const std::string&>());
  if (!contract::ed25519_verifies(
          raw_key, protected_text + "." + contract::b64(contract::canonical(payload)), signature))
    throw BridgeFailure("Bridge acknowledgment signature does not verify");

  // A copy, because "expires" is added to it below.
  Value ack = payload;
  static const std::set<std::string> kMembers = {
      "kind",         "issuer",  "audience",   "scope",     "operation_id", "request_sha256",
      "challenge_id", "nonce",   "request_id", "issued_at", "expires_at",   "binding_sha256",
      "context",      "binding", "parent",     "access"};
  std::set<std::string> members;
  for (const auto& [name, value] : ack.items()) members.insert(name);
  // Reads back the challenge_id, nonce and request_id from the proof just sent; the acknowledgment
  // must repeat all three, which ties it to this one exchange.
  const Value proved = contract::parse(contract::unb64(proof)).at("payload");
  bool echoed = true;
  for (const char* member : {"challenge_id", "nonce", "request_id"})
    echoed = echoed && members.contains(member) && json_equal(ack.at(member), proved.at(member));
  // The member set must match exactly, with extras refused too. It is compared first, so the at()
  // calls after it find their members.
  require(members == kMembers && ack.at("kind") == kAckKind &&
              json_equal(ack.at("issuer"), row.at("centralDeviceId")) &&
              ack.at("audience") == native_.device_id &&
              json_equal(ack.at("scope"), native_.scope) &&
              json_equal(ack.at("operation_id"), request.at("operation_id")) &&
              ack.at("request_sha256") == sha256_of(request) && echoed &&
              ack.at("binding_sha256") == sha256_of(row.at("centralBinding").at("payload")),
          403, "SCOPE_MISMATCH", "Bridge ack request/binding changed");
  // Added only after the exact member check, which would refuse it. The renewal test, micro() and
  // lease_valid() read the expiry under this name.
  ack["expires"] = ack.at("expires_at");

  const Value& bindings = parent.at("payload").at("table_bindings");
  const auto binding = std::find_if(bindings.begin(), bindings.end(), [&](const Value& candidate) {
    return json_equal(candidate.at("table_id"), row.at("centralTableId"));
  });
  if (binding == bindings.end())
    throw BridgeFailure("The Center's grant names no binding of this table");

  const Value& context = ack.at("context");
  const double expires_at = ack.at("expires_at").get<double>();
  // The binding must equal the one in the Center's own grant, not merely name the same table. The
  // expiry may lie at most 31 s ahead: at clock 1000, 1031 passes and 1032 is refused.
  require(json_equal(ack.at("binding"), *binding) && context.at("instance_id") == instance_ &&
              context.at("session_id") == session_ &&
              json_equal(context.at("output_id"), access.at("payload").at("output_id")) &&
              context.at("action") == action && now < expires_at &&
              expires_at <= native_.clock->now() + 31,
          403, "SCOPE_MISMATCH", "Bridge acknowledgment rejected");
  require(json_equal(ack.at("parent"), reference(parent)) &&
              json_equal(ack.at("access"), reference(access)),
          403, "SCOPE_MISMATCH", "Bridge parent acknowledgment changed");
  return ack;
}

Value CenterBridge::micro(const Value& row, const Value& ack, const Value& parent,
                          const Value& access, const std::string& action) {
  const Value& p = parent.at("payload");
  const Value& a = access.at("payload");
  const Value& context = ack.at("context");
  // The window is the overlap of the micro life, the channel and both grants. Issued at 1000 with
  // a channel ending at 1012 and later grants, it ends at 1012; with a channel ending at 1030, at
  // 1025.
  const auto issued = std::int64_t(std::floor(native_.clock->now()));
  const std::int64_t not_before =
      std::max({issued, whole(p.at("not_before")), whole(a.at("not_before"))});
  const std::int64_t expires_at = std::min({issued + kMicroLife, whole(ack.at("expires")),
                                            whole(p.at("expires_at")), whole(a.at("expires_at"))});
  return {{"contract_version", std::string(contract::VERSION)},
          {"product", "korvane.rur"},
          {"kind", "zivora.micro-access.v1"},
          {"micro_id", contract::uid()},
          {"issuer", "zivora-center:" + native_.scope.at("center_id").get<std::string>()},
          {"audience",
           Value::array({"zivora-mini:" + row.at("centralInstallationId").get<std::string>()})},
          {"scope", native_.scope},
          {"issued_at", issued},
          {"not_before", not_before},
          {"expires_at", expires_at},
          {"center_epoch", p.at("center_epoch")},
          {"instance_id", context.at("instance_id")},
          {"revision", context.at("revision")},
          {"local_deny_revision", context.at("local_deny_revision")},
          {"parent", ack.at("parent")},
          {"access", ack.at("access")},
          {"holder_key_id", native_.key->kid()},
          {"table_binding", ack.at("binding")},
          {"session_id", context.at("session_id")},
          {"output_id", context.at("output_id")},
          {"permissions", Value::array({"broadcast.output.read"})},
          {"actions", Value::array({action})},
          {"channel_id", context.at("channel_id")}};
}

// Looser than the test in headers(): a channel with 3 s left counts as valid here, though the next
// request would renew it, and the grants are not compared. The call waits while another one holds
// the lock for its exchanges.
bool CenterBridge::lease_valid(const Value& row, const std::string& action) {
  platform::LockGuard hold(lock_);
  const auto cached = channels_.find({row.at("id").get<std::string>(), action});
  return cached != channels_.end() &&
         native_.clock->now() < cached->second.at("ack").at("expires").get<double>();
}

Value CenterBridge::raw(const Value& row, const std::string& relative, const Value& body,
                        const http::Headers& headers) {
  const auto connection = connect_(row, kRawTimeout);
  center_link::TableAnswer answer;
  try {
    // The body goes out in canonical form, the same form proof() hashes into body_sha256.
    answer = connection->exchange("POST", kBase + relative, headers, contract::canonical(body),
                                  kRawLimit);
  } catch (...) {
    connection->close();
    throw;
  }
  connection->close();
  // An answer past the limit arrives without its body and fails as JSON.
  const Value parsed = contract::parse(answer.too_large ? std::string() : answer.body);
  // Checked after parsing, so a refusal must carry JSON for its status to reach the caller.
  require(answer.status == 200, answer.status, "BRIDGE_REJECTED", "Table bridge rejected request");
  return parsed;
}

std::string CenterBridge::proof(const Value& row, const std::string& relative,
                                const std::string& method, const std::optional<Value>& body,
                                const http::Headers& headers, const Value& context,
                                const Value& parent) {
  const std::string target = kBase + relative;
  const contract::Key& key = *native_.key;
  const Value& grant = parent.at("payload");
  Value operation = nullptr;
  if (body && body->is_object() && body->contains("operation_id"))
    operation = body->at("operation_id");
  const Value challenge_body = {
      {"requester_key_id", key.kid()},
      {"grant_id", grant.at("grant_id")},
      {"method", method},
      {"target", target},
      {"body_sha256", contract::digest(body ? contract::canonical(*body) : std::string())},
      {"operation_id", operation},
      {"instance_id", context.at("instance_id")},
      {"session_id", context.at("session_id")}};
  // The challenge request goes without a proof of its own, since each proof needs a challenge
  // first.
  const Value challenge = raw(row, "central-challenge", challenge_body,
                              {{"Authorization", headers.value("Authorization")},
                               {"Content-Type", "application/json"},
                               {"X-Zivora-Center", "1"}});

  // Names are lowered so that "Range" and "range" give the same hash; other headers stay out of
  // it.
  Value bound = Value::object();
  for (const auto& [name, value] : headers) {
    const std::string lowered = lower(name);
    if (lowered == "content-type" || lowered == "range" || lowered == "origin")
      bound[lowered] = value;
  }
  const Value payload = {
      {"kind", "zivora.possession.v1"},
      {"issuer", native_.device_id},
      {"audience", "zivora-mini:" + row.at("centralInstallationId").get<std::string>()},
      {"key_id", key.kid()},
      {"grant_id", grant.at("grant_id")},
      {"grant_revision", grant.at("revision")},
      {"instance_id", context.at("instance_id")},
      {"session_id", context.at("session_id")},
      {"operation_id", operation},
      {"challenge_id", challenge.at("challenge_id")},
      {"nonce", challenge.at("nonce")},
      {"request_id", contract::uid()},
      {"method", method},
      {"target", target},
      {"body_sha256", challenge_body.at("body_sha256")},
      {"headers_sha256", sha256_of(bound)}};
  return contract::b64(contract::canonical(key.sign(payload)));
}

}  // namespace zivora::center
