/*
 * Lets the holder of two linked grants open a short-lived channel and then authorizes the requests
 * made on it. Opening verifies the parent and access grants, spends a signed proof bound to a
 * challenge, records the channel and returns a signed acknowledgment. Authorizing finds the
 * channel again, rechecks its stored grants and the request's proof, and returns a guard that
 * repeats the check whenever it is called. Channels and remembered operations are shared under
 * lock_, which is taken before the authority's lock; the clock checkpoint runs before either.
 */
#include "contract/transmission_bridge/transmission_bridge.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"

namespace zivora::transmission_bridge {

using contract::Fault;
using contract::json_among;
using contract::json_equal;
using contract::require;
using json::Value;

const std::regex READ(
    "state|buffer|frame\\.jpg|buffer/[a-f0-9]{24}\\.webm|clip/[a-f0-9-]{36}\\.webm|"
    "live/(?:live\\.m3u8|part-[0-9]{10,14}\\.ts)");

namespace {

constexpr double kChannelLife = 30;
constexpr double kCheckpointAge = 30;
constexpr std::size_t kMaxChannels = 64;
const std::regex kIdentifier("[A-Za-z0-9][A-Za-z0-9._:-]{2,127}");

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

bool identifier(const Value& value) {
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), kIdentifier);
}

std::string body_sha256(const std::optional<Value>& body) {
  return contract::digest(body ? contract::canonical(*body) : std::string());
}

Value operation_of(const std::optional<Value>& body) {
  if (!body || !body->is_object() || !body->contains("operation_id")) return nullptr;
  return body->at("operation_id");
}

Value reference(const Value& document, const std::string& sha256) {
  const Value& payload = document.at("payload");
  return {{"grant_id", payload.at("grant_id")},
          {"revision", payload.at("revision")},
          {"sha256", sha256}};
}

// The envelope carried base64url-encoded in a request header; an absent
// header reads as the empty text and so fails as JSON.
Value header_document(const http::Headers& headers, std::string_view name) {
  return contract::parse(contract::unb64(headers.value(name)));
}

// "manifest", "init" or "segments/<name>" for a path that READ matched.
std::string private_resource(const std::string& relative) {
  if (relative == "state" || relative == "buffer" || relative == "live/live.m3u8")
    return "manifest";
  if (relative == "frame.jpg") return "init";
  // "buffer/" plus 24 hex digits and ".webm" becomes "segments/" plus the digits;
  // "live/part-1234567890.ts" becomes "segments/part-1234567890".
  std::string name = relative.substr(relative.rfind('/') + 1);
  for (const std::string suffix : {".webm", ".ts"}) {
    for (auto at = name.find(suffix); at != std::string::npos; at = name.find(suffix))
      name.erase(at, suffix.size());
  }
  return "segments/" + name;
}

}  // namespace

// Checks that the holder of root's key signed exactly this request, then uses up the challenge
// behind it. The nonces belong to the authority, so its lock must be held, as both callers do. A
// mismatch throws before anything is changed.
void consume(authority::MediaAuthority& authority, const Value& root, const Value& proof,
             const std::string& method, const std::string& target, const std::optional<Value>& body,
             const http::Headers& headers, const Value& context) {
  const Value& subject = root.at("subject");
  const Value p = contract::verify(proof, subject.at("key"), "zivora.possession.v1");
  contract::validate("proof", p);

  // Only these three headers enter the signed digest, under lower-case names. A repeated one is
  // refused because the digest could cover just one of its values; an absent one is simply left
  // out.
  Value bound = Value::object();
  for (const auto& [name, value] : headers) {
    const std::string key = lower(name);
    if (key != "content-type" && key != "range" && key != "origin") continue;
    require(!bound.contains(key), 401, "UNAUTHENTICATED", "Ambiguous header");
    bound[key] = value;
  }

  require(json_equal(p.at("issuer"), subject.at("device_id")) &&
              p.at("audience") == authority.audience() &&
              json_equal(p.at("key_id"), subject.at("key").at("key_id")) &&
              json_equal(p.at("grant_id"), root.at("grant_id")) &&
              json_equal(p.at("grant_revision"), root.at("revision")) &&
              json_equal(p.at("instance_id"), context.at("instance_id")) &&
              json_equal(p.at("session_id"), context.at("session_id")) &&
              json_equal(p.at("operation_id"), operation_of(body)) && p.at("method") == method &&
              p.at("target") == target && p.at("body_sha256") == body_sha256(body) &&
              p.at("headers_sha256") == contract::digest(contract::canonical(bound)),
          401, "UNAUTHENTICATED", "Bridge proof mismatch");

  auto& nonces = authority.nonces();
  const auto entry = nonces.find(p.at("challenge_id").get<std::string>());
  require(entry != nonces.end() && authority.clock()->now() < entry->second.expiry, 401,
          "UNAUTHENTICATED", "Bridge nonce retired");
  const Value& expected = entry->second.request;
  // The proof must also agree with the request the challenge was issued for, or a challenge
  // obtained for one operation could serve another.
  bool matches = json_equal(expected.at("requester_key_id"), p.at("key_id"));
  for (const char* member : {"grant_id", "method", "target", "body_sha256", "operation_id",
                             "instance_id", "session_id", "nonce"}) {
    matches = matches && json_equal(expected.at(member), p.at(member));
  }
  require(matches, 401, "UNAUTHENTICATED", "Bridge challenge mismatch");
  // Erasing last makes a proof good for one use while a failed attempt leaves the challenge in
  // place. expected refers into this entry, so nothing may read it afterwards.
  nonces.erase(entry);
}

TableBridge::TableBridge(authority::MediaAuthority& authority) : authority_(authority) {}

void TableBridge::ready() {
  const auto clock = authority_.clock();
  // Skips the checkpoint while the clock is ready and the last one is younger than 30 on the
  // monotonic clock: after one at 100, calls before 130 return here.
  if (clock->ready() && clock->mono()() - last_checkpoint_ < kCheckpointAge) return;
  authority_.checkpoint(true);
  last_checkpoint_ = authority_.clock()->mono()();
}

// Verifies grants as a caller sent them, for open; the other overload rechecks the documents a
// channel stored. Both end in vouched, so the same purpose and scope rules apply each time.
TableBridge::Parents TableBridge::parents(const Value& parent, const Value& access) {
  auto checked = std::make_shared<authority::CheckedGrants>();
  checked->binding = authority_.binding_current_locked();
  checked->parent = authority_.client().assert_grant(parent);
  checked->access = authority_.client().assert_grant(access);
  return vouched(std::move(checked));
}

TableBridge::Parents TableBridge::parents(const authority::GrantDocuments& grants) {
  return vouched(authority_.check_grants(grants));
}

TableBridge::Parents TableBridge::vouched(std::shared_ptr<const authority::CheckedGrants> checked) {
  const Value& root = checked->parent;
  const Value& leaf = checked->access;
  const Value& binding = checked->binding;
  require(root.at("purpose") == "center" &&
              root.at("subject").at("principal_type") == "center_agent" &&
              leaf.at("purpose") == "output" &&
              leaf.at("subject").at("principal_type") == "output_agent",
          403, "FORBIDDEN", "Bridge parent purposes rejected");
  const std::string& audience = authority_.audience();
  for (const Value* p : {&root, &leaf}) {
    // Both grants must pass every test. The center key is compared with root's own key in both
    // rounds, which ties the access grant to this parent and not just to any center.
    require(json_equal(p->at("scope"), authority_.scope()) &&
                json_among(p->at("audience"), audience) &&
                json_among(p->at("delegation").at("allowed_audiences"), audience) &&
                json_among(p->at("table_bindings"), binding) &&
                json_equal(p->at("delegation").at("center_key_id"),
                           root.at("subject").at("key").at("key_id")) &&
                json_among(p->at("permissions"), "broadcast.output.read"),
            403, "SCOPE_MISMATCH", "Bridge parent scope rejected");
  }
  return {std::move(checked)};
}

TableBridge::Record TableBridge::current(const std::string& cid, const Value& grant) {
  platform::LockGuard bridge_hold(lock_);
  platform::LockGuard authority_hold(authority_.lock());
  return current_locked(cid, grant);
}

TableBridge::Record TableBridge::current_locked(const std::string& cid, const Value& grant) {
  const auto found = channels_.find(cid);
  const Record row = found == channels_.end() ? nullptr : found->second;
  // Unknown, owned by another grant and expired all give the same fault, so a caller cannot tell
  // them apart. A channel is gone once now reaches expires.
  require(row && json_equal(row->grant, grant.at("id")) && authority_.clock()->now() < row->expires,
          403, "GRANT_REVOKED", "Bridge channel retired");
  return row;
}

Value TableBridge::open(const Value& grant, const Value& body, const http::Headers& headers) {
  ready();

  static const std::set<std::string> kMembers = {"parent",      "access", "operation_id",
                                                 "instance_id", "action", "session_id"};
  std::set<std::string> members;
  if (body.is_object()) {
    for (const auto& [name, value] : body.items()) members.insert(name);
  }
  require(members == kMembers, 422, "INVALID_ARGUMENT", "Bridge open fields");
  require(identifier(body.at("operation_id")), 422, "INVALID_ARGUMENT", "Bridge operation");
  require(body.at("action") == "media.live" || body.at("action") == "media.replay", 422,
          "INVALID_ARGUMENT", "Bridge action");
  require(identifier(body.at("instance_id")) && identifier(body.at("session_id")), 422,
          "INVALID_ARGUMENT", "Bridge context");

  // lock_ comes before the authority's lock here, in current, in authorize and in its guard; the
  // reverse order somewhere could deadlock.
  platform::LockGuard bridge_hold(lock_);
  platform::LockGuard authority_hold(authority_.lock());
  const Parents checked = parents(body.at("parent"), body.at("access"));
  const Value& root = checked.root();

  const std::string target = std::string(BASE) + "central-channel";
  const Value proof_document = header_document(headers, "X-Zivora-Proof");
  // The grants had to be verified first, because the proof is checked with root's key. The body
  // serves as context as well: it carries instance_id and session_id.
  consume(authority_, root, proof_document, "POST", target, body, headers, body);
  const double now = authority_.clock()->now();
  const Value& proof = proof_document.at("payload");

  const auto key = std::make_pair(root.at("subject").at("key").at("key_id").get<std::string>(),
                                  body.at("operation_id").get<std::string>());
  const std::string fingerprint = contract::digest(contract::canonical(body));
  const Value& grant_id = grant.at("id");

  // A repeated request with the same body and grant gets its existing channel, not a second one,
  // and its life is not extended. It still needed a fresh proof, spent above. The same id with
  // another body or grant is a conflict.
  if (const auto previous = operations_.find(key); previous != operations_.end()) {
    require(
        previous->second.fingerprint == fingerprint && json_equal(previous->second.grant, grant_id),
        409, "OPERATION_CONFLICT", "Bridge operation changed");
    // A remembered operation can outlive its channel, which a later open may have replaced; then
    // the repeat fails instead of acknowledging it.
    current_locked(previous->second.result.at("context").at("channel_id").get<std::string>(),
                   grant);
    return acknowledgment(previous->second.result, body, fingerprint, proof, root);
  }

  const Value context = {{"channel_id", "channel-" + contract::uid()},
                         {"instance_id", body.at("instance_id")},
                         {"session_id", body.at("session_id")},
                         {"revision", 1},
                         {"local_deny_revision", 0},
                         {"output_id", checked.leaf().at("output_id")},
                         {"action", body.at("action")}};

  // The records kept are the same objects, so running deliveries on them
  // go on; the grant's older channel for this action is replaced.
  std::map<std::string, Record> kept;
  for (const auto& [id, row] : channels_) {
    const bool replaced =
        json_equal(row->grant, grant_id) && row->context.at("action") == body.at("action");
    if (row->expires > now && !replaced) kept.emplace(id, row);
  }
  channels_ = std::move(kept);
  // Counted after expired and replaced channels are dropped: with 63 left a new one fits, with 64
  // it is refused.
  require(channels_.size() < kMaxChannels, 429, "RATE_LIMITED", "Bridge channel capacity");

  const auto snapshot = authority_.client().trust().security_snapshot;
  require(snapshot != nullptr, 401, "GRANT_EXPIRED", "V security snapshot expired");
  // The channel ends with whatever it rests on first: at 1000, with a parent until 1020 and the
  // others later, it expires at 1020, not 1030.
  const double expires = std::min({now + kChannelLife, root.at("expires_at").get<double>(),
                                   checked.leaf().at("expires_at").get<double>(),
                                   authority_.binding().at("expires_at").get<double>(),
                                   snapshot->at("expires_at").get<double>()});
  auto grants =
      std::make_shared<const authority::GrantDocuments>(body.at("parent"), body.at("access"));
  const Value result = {{"context", context},
                        {"expires", expires},
                        {"binding", checked.binding()},
                        {"parent", reference(grants->parent, grants->parent_sha256)},
                        {"access", reference(grants->access, grants->access_sha256)}};
  channels_[context.at("channel_id").get<std::string>()] =
      std::make_shared<const Channel>(Channel{context, grant_id, expires, std::move(grants)});

  // Operations are kept until their result expires, so a retry within that time is recognized
  // while the map does not grow without end.
  std::erase_if(operations_, [now](const auto& entry) {
    return !(entry.second.result.at("expires").template get<double>() > now);
  });
  operations_[key] = Operation{fingerprint, grant_id, result};
  return acknowledgment(result, body, fingerprint, proof, root);
}

// Binds the answer to one attempt: the fingerprint covers the body, and the challenge, nonce and
// request id come from the proof just spent, so a repeat gets a newly signed acknowledgment of the
// same channel.
Value TableBridge::acknowledgment(const Value& result, const Value& body,
                                  const std::string& fingerprint, const Value& proof,
                                  const Value& root) {
  auto& client = authority_.client();
  const Value payload = {
      {"kind", "zivora.private-channel-ack.v1"},
      {"issuer", client.device_id()},
      {"audience", root.at("subject").at("device_id")},
      {"scope", authority_.scope()},
      {"operation_id", body.at("operation_id")},
      {"request_sha256", fingerprint},
      {"challenge_id", proof.at("challenge_id")},
      {"nonce", proof.at("nonce")},
      {"request_id", proof.at("request_id")},
      {"issued_at", std::int64_t(std::floor(authority_.clock()->now()))},
      {"expires_at", std::int64_t(std::floor(result.at("expires").get<double>()))},
      {"binding_sha256", contract::digest(contract::canonical(authority_.binding()))},
      {"context", result.at("context")},
      {"binding", result.at("binding")},
      {"parent", result.at("parent")},
      {"access", result.at("access")}};
  return {{"ack", client.key().sign(payload)}};
}

TableBridge::Guard TableBridge::authorize(const Value& grant, const std::string& method,
                                          const std::string& path, const std::optional<Value>& body,
                                          const http::Headers& headers) {
  ready();
  const std::string cid = headers.value("X-Zivora-Channel");
  Record row;
  std::function<void(const Value&)> inner;
  {
    platform::LockGuard bridge_hold(lock_);
    platform::LockGuard authority_hold(authority_.lock());
    row = current_locked(cid, grant);
    const Value context = row->context;
    // The stored grants are checked again on each request, so opening a channel earlier does not
    // keep it usable once they stop passing.
    const Parents checked = parents(*row->grants);
    const Value proof = header_document(headers, "X-Zivora-Proof");
    const std::string relative =
        path.starts_with(BASE) ? path.substr(BASE.size()) : std::string(path);

    // Reads need a second signed document, the micro header, and leave proof checking to the
    // authority. Everything else, a GET of another path included, must be one of the two POST
    // controls.
    if (method == "GET" && std::regex_match(relative, READ)) {
      const Value micro = header_document(headers, "X-Zivora-Micro");
      inner = authority_.authorize_locked(row->grants, micro, proof, method, path, std::nullopt,
                                          headers, context, private_resource(relative));
    } else {
      require(method == "POST" && (relative == "prepare" || relative == "release"), 403,
              "FORBIDDEN", "Bridge control rejected");
      require(json_among(checked.root().at("permissions"), "broadcast.replay.control"), 403,
              "FORBIDDEN", "Recording permission required");
      consume(authority_, checked.root(), proof, method, path, body, headers, context);
      // The proof is spent and cannot be checked again, so later guard runs recheck only the
      // grants. Capturing row keeps them alive.
      inner = [this, row](const Value&) REQUIRES(authority_.lock()) { parents(*row->grants); };
    }
  }

  // Holds copies of what it needs, so it can run long after this call, but also the bridge itself
  // by pointer, which must outlive it.
  Guard guard = [this, cid, grant, row, inner] {
    platform::LockGuard bridge_hold(lock_);
    platform::LockGuard authority_hold(authority_.lock());
    const Record live = current_locked(cid, grant);
    // open carries kept records over as the same objects, so comparing pointers shows that the
    // channel is still the one authorized at the start.
    require(live == row, 403, "GRANT_REVOKED", "Bridge channel replaced");
    inner(live->context);
    return true;
  };
  // Run once here after the block has released both locks, which the guard takes itself. It
  // reports refusal by throwing; it does not return false.
  guard();
  return guard;
}

}  // namespace zivora::transmission_bridge
