/*
 * Decides whether a request for a channel's media may be served, and lets the caller ask again
 * while it is being delivered. checkpoint() installs the signed binding of this installation,
 * challenge() hands out a nonce, and authorize() checks grants, micro, path and proof, uses up the
 * nonce and returns a Guard to run with the current channel. Results of earlier checks are kept
 * together with a Standing, which names the snapshot, clock, binding generation and time span they
 * depend on. lock_ is held over these steps, while the clock pointer has a lock of its own so that
 * invalidate() need not wait for lock_.
 */
#include "contract/transmission_media_authority/media_authority.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "common/random.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"

namespace zivora::authority {

using contract::Fault;
using contract::json_among;
using contract::json_equal;
using contract::require;
using json::Value;

namespace {

constexpr std::size_t kMaxChallenges = 600;
// In seconds. challenge() writes the same 60 as a literal in its answer, so the two must change
// together.
constexpr double kChallengeLife = 60;
// A full cache is emptied whole; the cost is verifying again, not a refusal.
constexpr std::size_t kMicroCacheBound = 128;
// Checked grant pairs kept: at least one per channel the bridge holds.
constexpr std::size_t kCheckedGrantsBound = 64;

// A micro's "parent" and "access" members are compared with this as a whole, so a further member
// there is a mismatch too.
Value reference(const Value& payload, const std::string& sha256) {
  return {{"grant_id", payload.at("grant_id")},
          {"revision", payload.at("revision")},
          {"sha256", sha256}};
}

std::string sha256_of(const Value& document) {
  return contract::digest(contract::canonical(document));
}

// No items at all are a subset of anything; an `of` that is not an array holds none.
bool subset(const Value& items, const Value& of) {
  return std::all_of(items.begin(), items.end(),
                     [&](const Value& item) { return json_among(of, item); });
}

// Sleeps until `start` when it is at most a second ahead; the trusted now.
double wait_until(contract::Clock& clock, double start) {
  // With now at 100.0, a start of 100.4 is slept for, while a start of 105 returns 100.0 at once
  // and the caller's own time test refuses it. The caller holds lock_ meanwhile, so the limit also
  // bounds how long this sleep keeps others waiting.
  double now = clock.now();
  const double delay = start - now;
  if (delay > 0 && delay <= 1) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    // Read again, not computed, since a sleep may last longer than asked.
    now = clock.now();
  }
  return now;
}

// Matched against the whole target, so a query string or a further segment is refused.
const std::regex kPrivateTarget(
    "/api/v1/obs-local/(?:state|buffer|frame\\.jpg|buffer/[a-f0-9]{24}\\.webm|clip/"
    "[a-f0-9-]{36}\\.webm|"
    "live/(?:live\\.m3u8|part-\\d{10,14}\\.ts))");
// Ids have 3 to 128 characters and start with a letter or digit. It is applied to the path after
// the query has been cut off.
const std::regex kChannelPath(
    "/media/channels/[A-Za-z0-9][A-Za-z0-9._:-]{2,127}/"
    "(?:manifest|init|segments/[A-Za-z0-9][A-Za-z0-9._:-]{2,127})");

}  // namespace

// The comma expression validates the scope before moving it, so a bad one stops construction.
// audience_ is built from the member installation_, as the parameter has been moved from by then;
// installation_ must therefore be declared before audience_.
MediaAuthority::MediaAuthority(CentralClient& client, Value scope, std::string installation,
                               Value device_key, std::string tls_pin,
                               std::shared_ptr<contract::Clock> clock)
    : client_(client),
      scope_((contract::validate("scope", scope), std::move(scope))),
      installation_(std::move(installation)),
      device_key_(std::move(device_key)),
      tls_pin_(std::move(tls_pin)),
      audience_("zivora-mini:" + installation_),
      clock_(clock ? std::move(clock) : std::make_shared<contract::Clock>()) {
  // The client must speak for the same audience and hold the same key, or the bindings it fetches
  // would fail the comparisons in checkpoint().
  require(client_.audience() == audience_ && json_equal(client_.key().public_record(), device_key_),
          403, "SCOPE_MISMATCH", "Wrong V audience or key");
}

// Returns a copy of the pointer, so a caller keeps its clock alive even if set_clock() replaces it
// a moment later.
std::shared_ptr<contract::Clock> MediaAuthority::clock() {
  platform::LockGuard guard(clock_lock_);
  return clock_;
}

void MediaAuthority::set_clock(std::shared_ptr<contract::Clock> clock) {
  platform::LockGuard guard(clock_lock_);
  clock_ = std::move(clock);
}

// The generation is raised before the clock is invalidated: a checkpoint under way that fails
// afterwards sees the change and does not bring its old clock back. Only clock_lock_ is taken, so
// this does not wait for a central call made under lock_.
void MediaAuthority::invalidate() noexcept {
  ++power_generation_;
  clock()->invalidate();
}

// Holds lock_ through the central call, so no request is authorized between two bindings. The old
// binding is dropped first; a failure leaves none, except when the caller asked to preserve it and
// the centre could not be reached.
void MediaAuthority::checkpoint(bool preserve_on_unavailable) {
  platform::LockGuard guard(lock_);
  const auto old_clock = clock();
  const auto old_binding = binding_;
  const auto old_trust = client_.trust();
  const std::int64_t generation = power_generation_;
  // The call then works on a new clock object, which leaves the old one untouched and fit to be
  // put back.
  if (preserve_on_unavailable)
    set_clock(std::make_shared<contract::Clock>(old_clock->wall(), old_clock->mono()));
  set_binding(std::nullopt);
  try {
    const Value answer = client_.checkpoint(scope_, clock());
    require(answer.contains("device_binding"), 502, "INVALID_RESPONSE", "Respuesta inválida");
    const Value p = contract::verify(answer.at("device_binding"), client_.central_public(),
                                     "zivora.table-binding.v1");
    contract::validate("table_binding", p);
    // The signature shows who issued the binding, not for whom. Scope, audience, installation,
    // device, key and TLS pin must each be this installation's own, or a genuine binding of
    // another one would be taken.
    require(json_equal(p.at("scope"), scope_) && json_among(p.at("audience"), audience_) &&
                p.at("installation_id") == installation_ &&
                p.at("device_id") == client_.device_id() &&
                json_equal(p.at("device_key"), device_key_) && p.at("tls_spki_sha256") == tls_pin_,
            403, "SCOPE_MISMATCH", "Checkpoint belongs to another installation");
    set_binding(p);
    // Tests the new binding against the client's snapshot: one that is unlisted, tombstoned or out
    // of its time throws here, and the handlers below drop it again.
    binding_current_locked();
  } catch (const Fault& fault) {
    // Just a missing answer lets the old state live on; a refusal or a bad answer must not be
    // outlived by the binding it concerns. The old clock must also be ready and no invalidate()
    // have come in between.
    if (preserve_on_unavailable && fault.code() == "CENTRAL_UNAVAILABLE" &&
        power_generation_ == generation && old_clock->ready() && old_binding) {
      set_clock(old_clock);
      set_binding(old_binding);
      // The client gets its former clock and snapshot back as well, since stands() asks for the
      // same clock on both sides. The test after it throws to the caller if the old binding or
      // snapshot ran out during the call.
      client_.restore({old_clock, old_trust.security_snapshot});
      binding_current_locked();
      return;
    }
    clock()->invalidate();
    set_binding(std::nullopt);
    throw;
  } catch (...) {
    // Same outcome for exceptions other than Fault: the clock is invalidated and no binding is
    // left.
    clock()->invalidate();
    set_binding(std::nullopt);
    throw;
  }
}

// Counts each change, even dropping a binding and putting the same one back: a preserved
// checkpoint goes from generation 7 to 8 to 9, so a Standing made at 7 no longer holds and its
// grants are checked again.
void MediaAuthority::set_binding(std::optional<Value> binding) {
  binding_ = std::move(binding);
  ++binding_generation_;
}

Value MediaAuthority::binding_current() {
  platform::LockGuard guard(lock_);
  return binding_current_locked();
}

// Needs lock_ held, as `p` refers into binding_. The binding is tested against the present time
// and snapshot on each call, and the four members returned are what grants and micros must name as
// their table binding.
Value MediaAuthority::binding_current_locked() {
  require(binding_.has_value(), 503, "CLOCK_UNTRUSTED", "V checkpoint required");
  const double now = clock()->now();
  const Value& p = *binding_;
  // A local copy of the trust, so the snapshot that `s` refers to stays alive even if another
  // thread replaces it in the client.
  const auto trust = client_.trust();
  require(trust.security_snapshot != nullptr, 401, "GRANT_EXPIRED", "V security snapshot expired");
  const Value& s = *trust.security_snapshot;
  // The start is included and the end is not: at exactly expires_at the snapshot has expired.
  require(json_equal(s.at("scope"), scope_) && json_among(s.at("audience"), audience_) &&
              s.at("issued_at").get<double>() <= now && now < s.at("expires_at").get<double>(),
          401, "GRANT_EXPIRED", "V security snapshot expired");
  // Id and revision must match in the same entry: if the snapshot lists revision 5 of a binding,
  // revision 4 is retired.
  bool listed = false;
  for (const auto& entry : s.at("binding_revisions")) {
    listed = listed || (json_equal(entry.at("binding_id"), p.at("binding_id")) &&
                        json_equal(entry.at("revision"), p.at("revision")));
  }
  // A tombstone may name the binding, its device or the whole center; each of them retires the
  // binding.
  bool tombstoned = false;
  for (const auto& tombstone : s.at("tombstones")) {
    const Value& target = tombstone.at("target_id");
    tombstoned = tombstoned || json_equal(target, p.at("binding_id")) ||
                 json_equal(target, p.at("device_id")) ||
                 json_equal(target, scope_.at("center_id"));
  }
  require(p.at("status") == "active" && p.at("not_before").get<double>() <= now &&
              now < p.at("expires_at").get<double>() && listed && !tombstoned,
          403, "GRANT_REVOKED", "V binding retired");
  return {{"table_id", p.at("table_id")},
          {"installation_id", p.at("installation_id")},
          {"device_id", p.at("device_id")},
          {"binding_revision", p.at("revision")}};
}

// The digests are taken from the members, as the parameters have been moved from. They are
// computed once here and serve as cache key and in the references a micro carries.
GrantDocuments::GrantDocuments(Value parent_document, Value access_document)
    : parent(std::move(parent_document)),
      access(std::move(access_document)),
      parent_sha256(sha256_of(parent)),
      access_sha256(sha256_of(access)) {}

// The micro is hashed once for each delivery, so the repeated checks of a Guard look it up without
// hashing it again.
MediaAuthority::Documents::Documents(std::shared_ptr<const GrantDocuments> grant_documents,
                                     Value micro_document)
    : grants(std::move(grant_documents)),
      micro(std::move(micro_document)),
      micro_sha256(sha256_of(micro)) {}

// Takes no lock itself, though the check reads the binding and the cache: lock_ must be held
// already. The Standing is left out of the result.
std::shared_ptr<const CheckedGrants> MediaAuthority::check_grants(const GrantDocuments& grants) {
  return checked_grants(grants).grants;
}

// Returns the kept result for this pair of digests while its Standing holds; otherwise it is
// removed and the pair checked anew. A result without a Standing is good for this call but is not
// kept.
MediaAuthority::Checked MediaAuthority::checked_grants(const GrantDocuments& grants) {
  const auto key = std::make_pair(grants.parent_sha256, grants.access_sha256);
  if (const auto kept = checked_grants_.find(key); kept != checked_grants_.end()) {
    if (stands(kept->second.second)) return {kept->second.first, kept->second.second};
    checked_grants_.erase(kept);
  }
  const CentralClient::Trust before = client_.trust();
  auto checked = std::make_shared<CheckedGrants>();
  // The binding goes first, so a retired one is refused before the grants are looked at.
  checked->binding = binding_current_locked();
  checked->parent = client_.assert_grant(grants.parent, grants.parent_sha256);
  checked->access = client_.assert_grant(grants.access, grants.access_sha256);
  const CentralClient::Trust after = client_.trust();
  // A checkpoint of another thread may have replaced the trust meanwhile:
  // then what the check read is not known, and nothing is kept.
  if (after.security_snapshot != before.security_snapshot || after.clock != before.clock ||
      after.clock != clock())
    return {checked, std::nullopt};
  const Value& snapshot = *after.security_snapshot;
  // The span runs from the latest start to the earliest end. Starts of 100, 90, 110 and 95 with
  // ends of 400, 1000, 700 and 900 give 110 to 400.
  Standing standing{
      after.security_snapshot, after.clock, binding_generation_,
      std::max({snapshot.at("issued_at").get<double>(), binding_->at("not_before").get<double>(),
                checked->parent.at("not_before").get<double>(),
                checked->access.at("not_before").get<double>()}),
      std::min({snapshot.at("expires_at").get<double>(), binding_->at("expires_at").get<double>(),
                checked->parent.at("expires_at").get<double>(),
                checked->access.at("expires_at").get<double>()})};
  if (checked_grants_.size() >= kCheckedGrantsBound) checked_grants_.clear();
  checked_grants_.insert_or_assign(key, std::make_pair(checked, standing));
  return {checked, standing};
}

// False means "check again", not "refused". Snapshot and clock are compared by identity, so a new
// snapshot ends the Standing even if its content is the same.
bool MediaAuthority::stands(const Standing& standing) {
  if (standing.binding_generation != binding_generation_ || !binding_) return false;
  const CentralClient::Trust trust = client_.trust();
  if (trust.security_snapshot != standing.snapshot || trust.clock != standing.clock ||
      clock() != standing.clock)
    return false;
  const double now = standing.clock->now();
  return standing.from <= now && now < standing.until;
}

// Checks that grants, micro and channel fit together, and returns the payloads with the span in
// which that holds. It reads the caches and the binding, so lock_ must be held.
MediaAuthority::Admitted MediaAuthority::documents(const Documents& documents,
                                                   const Value& channel) {
  const Checked checked = checked_grants(*documents.grants);
  const Value& binding = checked.grants->binding;
  const Value& parent = checked.grants->parent;
  const Value& access = checked.grants->access;
  // The Center's key from the parent grant. The micro must be signed with it, and authorize_locked
  // verifies the request proof with the same key.
  const Value& holder = parent.at("subject").at("key");
  require(json_equal(parent.at("scope"), scope_) && json_equal(access.at("scope"), scope_) &&
              parent.at("purpose") == "center" &&
              parent.at("subject").at("principal_type") == "center_agent" &&
              json_equal(parent.at("delegation").at("center_key_id"), holder.at("key_id")),
          403, "FORBIDDEN", "Only the registered Center may delegate");

  // The key's digest is part of the cache key, because a signature valid under one key says
  // nothing about another. What is kept is the outcome of signature and schema; scope, time and
  // channel are tested below on each call.
  const auto cache_key = std::make_pair(sha256_of(holder), documents.micro_sha256);
  Value micro;
  if (const auto cached = verified_micros_.find(cache_key); cached != verified_micros_.end()) {
    micro = cached->second;
  } else {
    micro = contract::verify(documents.micro, holder, "zivora.micro-access.v1");
    contract::validate("micro_grant", micro);
    if (verified_micros_.size() >= kMicroCacheBound) verified_micros_.clear();
    verified_micros_[cache_key] = micro;
  }
  // The micro's audience must be exactly this one, whereas a grant may list others beside it.
  require(json_equal(micro.at("scope"), scope_) &&
              micro.at("issuer") == "zivora-center:" + scope_.at("center_id").get<std::string>() &&
              json_equal(micro.at("audience"), Value::array({audience_})) &&
              json_equal(micro.at("table_binding"), binding),
          403, "SCOPE_MISMATCH", "Micro belongs to another table");

  // The micro must stay within both grants, so each passes the same tests.
  for (const auto& [name, sha256, g] : {std::tuple<const char*, const std::string&, const Value&>{
                                            "parent", documents.grants->parent_sha256, parent},
                                        {"access", documents.grants->access_sha256, access}}) {
    // Ties the micro to these very documents by id, revision and digest; another revision of the
    // same grant does not match.
    require(json_equal(micro.at(name), reference(g, sha256)), 401, "UNAUTHENTICATED",
            "Micro parent reference changed");
    const double issued = g.at("issued_at").get<double>();
    const double not_before = g.at("not_before").get<double>();
    const double expires = g.at("expires_at").get<double>();
    // A grant spans at most 86400 seconds, one day, and the micro's time must lie inside it: with
    // a grant ending at 5000, a micro from 4990 to 5010 is refused.
    require(json_among(g.at("audience"), audience_) &&
                json_among(g.at("delegation").at("allowed_audiences"), audience_) &&
                json_equal(g.at("delegation").at("center_key_id"), holder.at("key_id")) &&
                json_among(g.at("table_bindings"), binding) &&
                subset(micro.at("permissions"), g.at("permissions")) && issued <= not_before &&
                not_before < expires && expires - issued <= 86400 &&
                not_before <= micro.at("not_before").get<double>() &&
                micro.at("expires_at").get<double>() <= expires,
            403, "FORBIDDEN", "Micro exceeds central permission");
  }

  const double issued = micro.at("issued_at").get<double>();
  const double not_before = micro.at("not_before").get<double>();
  const double expires = micro.at("expires_at").get<double>();
  // A micro may start slightly ahead of this clock. Issued at 100, valid from 101 and expiring at
  // 130, it has the longest life allowed, 30 seconds; seen at 100.5 it is waited for and then
  // passes.
  const double now = wait_until(*clock(), not_before);
  require(expires - issued > 0 && expires - issued <= 30 && issued <= not_before &&
              not_before <= now && now < expires,
          401, "GRANT_EXPIRED", "Micro expired");

  // Compared with the channel as the caller describes it now: a new session, revision or
  // local_deny_revision is enough to retire a micro issued before.
  bool same_channel = true;
  for (const char* member :
       {"channel_id", "instance_id", "session_id", "revision", "local_deny_revision"}) {
    same_channel = same_channel && json_equal(micro.at(member), channel.at(member));
  }
  // Micro, parent and access must agree on one center_epoch, and the micro must carry the
  // channel's action as its single action.
  require(json_equal(micro.at("center_epoch"), parent.at("center_epoch")) &&
              json_equal(parent.at("center_epoch"), access.at("center_epoch")) &&
              json_equal(micro.at("holder_key_id"), holder.at("key_id")) && same_channel &&
              json_equal(micro.at("actions"), Value::array({channel.at("action")})),
          409, "EPOCH_CONFLICT", "Channel execution retired");
  require(access.at("purpose") == "output" &&
              access.at("subject").at("principal_type") == "output_agent" &&
              json_equal(micro.at("output_id"), access.at("output_id")) &&
              json_equal(access.at("output_id"), channel.at("output_id")) &&
              json_equal(micro.at("permissions"), Value::array({"broadcast.output.read"})),
          403, "FORBIDDEN", "Only read-only output media supported");
  // Narrowed to the micro's own time: grants good from 110 to 400 with a micro from 200 to 230
  // give 200 to 230. This is a copy, so the kept grant pair retains its wider span for other
  // micros.
  std::optional<Standing> standing = checked.standing;
  if (standing) {
    standing->from = std::max(standing->from, not_before);
    standing->until = std::min(standing->until, expires);
  }
  return {checked.grants, std::move(micro), std::move(standing)};
}

// Stores the whole request description under a new id; authorize_locked later compares the proof
// with it. Without a current binding no challenge is given.
Value MediaAuthority::challenge(const Value& body) {
  contract::validate("challenge_req", body);
  platform::LockGuard guard(lock_);
  binding_current_locked();
  const double now = clock()->now();
  // Expired entries go before the count, so challenges that were not used do not hold up the
  // capacity beyond their life.
  std::erase_if(nonces_, [now](const auto& entry) { return entry.second.expiry <= now; });
  require(nonces_.size() < kMaxChallenges, 429, "RATE_LIMITED", "V challenge capacity reached");
  const std::string id = contract::uid();
  const std::string nonce = contract::b64(random_bytes(32));
  Value stored = body;
  stored["nonce"] = nonce;
  nonces_[id] = Challenge{std::move(stored), now + kChallengeLife};
  return {{"contract_version", std::string(contract::VERSION)},
          {"server_time", std::int64_t(now)},
          {"challenge_id", id},
          {"nonce", nonce},
          {"expires_in_seconds", 60}};
}

// The inner Guard expects lock_ to be held, so the one returned here takes it on each run. It
// captures `this`: the authority must outlive the Guards it hands out.
MediaAuthority::Guard MediaAuthority::authorize(
    const Value& parent, const Value& access, const Value& micro, const Value& proof,
    const std::string& method, const std::string& target, const std::optional<Value>& body,
    const http::Headers& headers, const Value& channel,
    const std::optional<std::string>& private_resource) {
  platform::LockGuard hold(lock_);
  Guard held = authorize_locked(std::make_shared<const GrantDocuments>(parent, access), micro,
                                proof, method, target, body, headers, channel, private_resource);
  return [this, held = std::move(held)](const Value& current_channel) {
    platform::LockGuard hold(lock_);
    held(current_channel);
  };
}

// The order matters: documents, path and proof come before the nonce, so a request refused on one
// of them leaves its challenge usable. The returned Guard must be run with lock_ held.
MediaAuthority::Guard MediaAuthority::authorize_locked(
    std::shared_ptr<const GrantDocuments> grants, const Value& micro, const Value& proof,
    const std::string& method, const std::string& target, const std::optional<Value>& body,
    const http::Headers& headers, const Value& channel,
    const std::optional<std::string>& private_resource) {
  // Shared, so copies of the Guard work on one Standing, and `context` below refers to the
  // delivery's own channel, not to the caller's.
  auto delivery = std::make_shared<Delivery>(Delivery{{std::move(grants), micro}, channel, {}});
  const Value& context = delivery->context;
  Admitted admitted = documents(delivery->documents, context);
  delivery->standing = admitted.standing;
  const Value& root = admitted.grants->parent;
  const Value& m = admitted.micro;

  std::string resource = target;
  // A private target is first held to the local routes, then judged as the channel path it stands
  // for: with private_resource "manifest" and channel "cam-1" the tests below see
  // "/media/channels/cam-1/manifest". The proof still has to name the original target.
  if (private_resource) {
    require(std::regex_match(target, kPrivateTarget), 403, "FORBIDDEN",
            "Private media target rejected");
    require(target.find("/live/") == std::string::npos || context.at("action") == "media.live", 403,
            "FORBIDDEN", "Live HLS requires a live channel");
    resource = "/media/channels/" + m.at("channel_id").get<std::string>() + "/" + *private_resource;
  }
  const auto question = resource.find('?');
  const std::string path = resource.substr(0, question);
  const std::string query =
      question == std::string::npos ? std::string() : resource.substr(question + 1);
  // "/manifest" has 9 characters; the size test keeps the subtraction from wrapping on a shorter
  // path.
  const bool manifest = path.size() >= 9 && path.compare(path.size() - 9, 9, "/manifest") == 0;
  // Each action other than "media.replay" counts as live. The result is compared with the query,
  // which is allowed on a manifest alone and must be exactly "mode=live" or "mode=replay".
  const std::string mode = context.at("action") == "media.replay" ? "replay" : "live";
  bool dot_segment = false;
  // Goes through the segments including the last: "/a/.." gives "", "a" and "..", and the final
  // start of 6 exceeds the size of 5 and ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, end - start);
    dot_segment = dot_segment || segment == "." || segment == "..";
    start = end + 1;
  }
  require(
      method == "GET" && !body.has_value() &&
          path.rfind("/media/channels/" + m.at("channel_id").get<std::string>() + "/", 0) == 0 &&
          std::regex_match(path, kChannelPath) &&
          (question == std::string::npos || (manifest && query == "mode=" + mode)) && !dot_segment,
      403, "FORBIDDEN", "Media path or method rejected");

  const Value p = contract::verify(proof, root.at("subject").at("key"), "zivora.possession.v1");
  contract::validate("proof", p);
  // Collects the headers the proof covers, under lower-case names so that spelling does not alter
  // the digest. Other headers are passed over.
  Value selected = Value::object();
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower != "content-type" && lower != "range" && lower != "origin") continue;
    // "Range" sent twice, or once as "range", is refused: the digest covers one value, and which
    // of them would be served is open.
    require(!selected.contains(lower), 401, "UNAUTHENTICATED", "Ambiguous signed header");
    selected[lower] = value;
  }
  // Binds the proof to this request: method, full target with its query, headers, grant and
  // session. The body digest is that of the empty text because a body was refused above.
  require(json_equal(p.at("issuer"), root.at("subject").at("device_id")) &&
              p.at("audience") == audience_ && json_equal(p.at("key_id"), m.at("holder_key_id")) &&
              json_equal(p.at("grant_id"), root.at("grant_id")) &&
              json_equal(p.at("grant_revision"), root.at("revision")) &&
              json_equal(p.at("instance_id"), m.at("instance_id")) &&
              json_equal(p.at("session_id"), m.at("session_id")) &&
              p.at("operation_id").is_null() && p.at("method") == method &&
              p.at("target") == target && p.at("body_sha256") == contract::digest("") &&
              p.at("headers_sha256") == contract::digest(contract::canonical(selected)),
          401, "UNAUTHENTICATED", "Request proof context changed");

  // Unknown, expired and used ids get the same answer. An entry can still be here after its
  // expiry, as the purge runs in challenge(), hence the time test.
  const auto entry = nonces_.find(p.at("challenge_id").get<std::string>());
  require(entry != nonces_.end() && clock()->now() < entry->second.expiry, 401, "UNAUTHENTICATED",
          "Nonce expired or consumed");
  const Value& expected = entry->second.request;
  // The challenge must have been asked for by the same key and for the same request, so a nonce
  // obtained for one target does not serve another.
  bool matches = json_equal(expected.at("requester_key_id"), p.at("key_id"));
  for (const char* member : {"grant_id", "method", "target", "body_sha256", "operation_id",
                             "instance_id", "session_id", "nonce"}) {
    matches = matches && json_equal(p.at(member), expected.at(member));
  }
  require(matches, 401, "UNAUTHENTICATED", "Challenge changed");
  // Makes the nonce good for one request: a repeat of the same proof finds no entry. lock_ is held
  // from the lookup on, so two threads cannot both use it. `expected` is dangling from here.
  nonces_.erase(entry);
  return [this, delivery](const Value& current_channel)
             REQUIRES(lock_) { guard(*delivery, current_channel); };
}

// Compares the whole channel, so a change in whatever member ends the delivery, even one that
// documents() does not read. Proof and nonce are not asked for again.
void MediaAuthority::guard(Delivery& delivery, const Value& current_channel) {
  require(json_equal(current_channel, delivery.context), 409, "EPOCH_CONFLICT",
          "Channel retired during delivery");
  // Unchanged documents on an unchanged channel: the check would pass again
  // as long as what it read holds.
  if (delivery.standing && stands(*delivery.standing)) return;
  // Reached when the Standing has lapsed or there was none. The full check either renews it or
  // throws, which it does once the micro has expired, so a delivery does not pass this check
  // beyond its micro's time.
  delivery.standing = documents(delivery.documents, current_channel).standing;
}

}  // namespace zivora::authority
