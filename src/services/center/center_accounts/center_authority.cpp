/*
 * Decides whether the Center may act under a signed central grant. accept() verifies that the
 * grant names this device, key, scope and purpose before take() stores it; check() then has the
 * client assert it again on each call and tests the permission and, if given, the table. poll()
 * refreshes the security state that table checks compare revisions with. One lock guards the
 * grant, the poll time and the cache of verified bindings, while the link state is atomic and can
 * be read without it. CenterAccess routes each request to one of two such holders.
 */
#include "services/center/center_accounts/center_authority.h"

#include <utility>

#include "common/json_members.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"

namespace zivora::accounts {

namespace {

using contract::json_equal;
using contract::require;
using json::Value;

// The fallback is reached only for "operator", since the constructor refuses other purposes
// through checked_scope().
const char* principal_of(const std::string& purpose) {
  if (purpose == "center") return "center_agent";
  if (purpose == "output") return "output_agent";
  return "operator";
}

// The scope, checked first against the contract and then with the purpose.
Value checked_scope(const Value& scope, const std::string& purpose,
                    const std::optional<std::string>& output_id) {
  contract::validate("scope", scope);
  const bool known = purpose == "center" || purpose == "output" || purpose == "operator";
  // An output needs a non-empty identifier; the other purposes must have none at all, so "center"
  // with an empty string is refused with 422.
  const bool output_fits = purpose == "output" ? output_id && !output_id->empty() : !output_id;
  require(known && output_fits, 422, "INVALID_ARGUMENT", "Propósito de acceso inválido");
  return scope;
}

std::string audience_of(const Value& scope) {
  return "zivora-center:" + scope.at("center_id").get<std::string>();
}

}  // namespace

// The scope check reads the members purpose_ and output_id_, because the output_id argument has
// been moved from by then. Both must stay declared before scope_, as members are initialized in
// declaration order.
AuthorityAccess::AuthorityAccess(authority::CentralClient& client, const Value& scope,
                                 std::shared_ptr<contract::Clock> clock, const std::string& purpose,
                                 std::optional<std::string> output_id)
    : purpose_(purpose),
      output_id_(std::move(output_id)),
      client_(client),
      scope_(checked_scope(scope, purpose_, output_id_)),
      clock_(clock ? std::move(clock) : std::make_shared<contract::Clock>()) {}

void AuthorityAccess::accept(const Value& document) {
  // Verification comes before the lock: it reads no guarded member, so other callers need not wait
  // for it, and a refusal leaves the state untouched.
  require_ours(document);
  platform::LockGuard guard(lock_);
  take(document);
}

void AuthorityAccess::accept_locked(const Value& document) {
  require_ours(document);
  take(document);
}

void AuthorityAccess::require_ours(const Value& document) const {
  const Value payload =
      contract::verify(document, client_.central_public(), "zivora.central-access.v1");
  contract::validate("central_grant", payload);
  const Value subject = json::member_or_null(payload, "subject");
  const Value output_id = output_id_ ? Value(*output_id_) : Value();
  // Each field must match, so a properly signed grant for another device, key, output or Center is
  // still refused. An operator grant must also name a user, and the audience must include this
  // Center, for example "zivora-center:c1" for center_id "c1".
  const bool ours =
      json_equal(json::member_or_null(payload, "scope"), scope_) &&
      json_equal(json::member_or_null(payload, "purpose"), purpose_) &&
      json_equal(json::member_or_null(payload, "output_id"), output_id) &&
      json_equal(json::member_or_null(subject, "principal_type"), principal_of(purpose_)) &&
      (purpose_ != "operator" || !json::member_or_null(subject, "user_id").is_null()) &&
      json_equal(json::member_or_null(subject, "device_id"), client_.device_id()) &&
      json_equal(json::member_or_null(subject, "key"), client_.key().public_record()) &&
      contract::json_among(json::member_or_null(payload, "audience"), audience_of(scope_));
  require(ours, 403, "SCOPE_MISMATCH", "Permiso ajeno a este Centro");
}

void AuthorityAccess::take(const Value& document) {
  client_.checkpoint(scope_, clock_);
  client_.assert_grant(document);
  // Assigned after both client calls, so a throw from either keeps the earlier grant and link
  // state. Setting last_poll_ below makes the first refresh wait a full interval after an accept.
  grant_ = document;
  connection_ = Link::Online;
  last_poll_ = clock_->mono()();
}

void AuthorityAccess::poll() {
  platform::LockGuard guard(lock_);
  const double now = clock_->mono()();
  // With the last poll at 100 seconds, a call at 129 returns here and one at 130 refreshes. The
  // monotonic clock keeps wall-clock changes out of this.
  if (grant_.is_null() || now - last_poll_ < kPollInterval) return;
  // Recorded before the request, so that a failing refresh waits its turn.
  last_poll_ = now;
  try {
    client_.refresh_security(grant_);
    connection_ = Link::Online;
  } catch (const contract::Fault& fault) {
    // A status of 500 or more says nothing about the Center's rights, so the clock keeps its trust
    // and check() can go on with the held grant. A lower status is a refusal: the clock is
    // invalidated before the fault goes on to the caller.
    if (fault.status() >= 500) {
      connection_ = Link::Offline;
      return;
    }
    clock_->invalidate();
    connection_ = Link::Blocked;
    throw;
  }
}

// Caches the result of the signature and contract checks under the document's digest, so an
// altered document is verified afresh. Expiry and revision are not settled here; check_locked()
// tests them each time. The returned reference lasts only until the cache is next cleared, so
// callers copy it under the lock.
const Value& AuthorityAccess::binding_payload(const Value& document) {
  const std::string fingerprint = contract::digest(contract::canonical(document));
  const auto cached = verified_bindings_.find(fingerprint);
  if (cached != verified_bindings_.end()) return cached->second;
  Value payload = contract::verify(document, client_.central_public(), "zivora.table-binding.v1");
  contract::validate("table_binding", payload);
  // Clearing comes before the insertion, since doing it afterwards would destroy the entry being
  // returned.
  if (verified_bindings_.size() >= kBindingCacheBound) verified_bindings_.clear();
  return verified_bindings_.emplace(fingerprint, std::move(payload)).first->second;
}

Value AuthorityAccess::check(const std::string& permission,
                             const std::optional<TableBinding>& table) {
  platform::LockGuard guard(lock_);
  return check_locked(permission, table);
}

Value AuthorityAccess::check_locked(const std::string& permission,
                                    const std::optional<TableBinding>& table) {
  require(!grant_.is_null(), 403, "CENTRAL_SETUP_REQUIRED",
          "Conecta la cuenta y autoriza las mesas del Centro QA");
  Value payload = client_.assert_grant(grant_);
  require(contract::json_among(json::member_or_null(payload, "permissions"), permission), 403,
          "FORBIDDEN", "Esta cuenta no tiene ese permiso");
  if (!table) return payload;

  // The first entry with this table's identifier decides; a later duplicate is not considered even
  // if its installation and device would match.
  Value granted;
  const Value bindings = json::member_or_null(payload, "table_bindings");
  if (bindings.is_array()) {
    for (const Value& entry : bindings) {
      if (json_equal(json::member_or_null(entry, "table_id"), table->table)) {
        granted = entry;
        break;
      }
    }
  }
  require(!granted.is_null() &&
              json_equal(json::member_or_null(granted, "installation_id"), table->installation) &&
              json_equal(json::member_or_null(granted, "device_id"), table->device),
          403, "SCOPE_MISMATCH", "La mesa no corresponde a su vínculo autorizado");

  const Value binding = binding_payload(table->binding_document);
  const Value revision = json::member_or_null(granted, "binding_revision");
  // Ties three sources together: the fields stored for the table, the signed binding, and the
  // revision named in the grant. A binding that is validly signed but belongs to another revision
  // fails here.
  bool agrees = json_equal(binding.at("binding_id"), table->binding_id) &&
                json_equal(binding.at("scope"), scope_) &&
                json_equal(binding.at("table_id"), table->table) &&
                json_equal(binding.at("installation_id"), table->installation) &&
                json_equal(binding.at("device_id"), table->device) &&
                json_equal(binding.at("device_key"), table->device_key) &&
                json_equal(binding.at("tls_spki_sha256"), table->tls_pin) &&
                binding.at("status") == "active" && json_equal(binding.at("revision"), revision);
  if (agrees) {
    // Read only now: an untrusted clock refuses with its own Fault.
    const double now = clock_->now();
    // The start is included and the end is not: for 100 to 200, a time of 100 passes and 200 is
    // refused.
    agrees = binding.at("not_before").get<double>() <= now &&
             now < binding.at("expires_at").get<double>();
  }
  require(agrees, 403, "SCOPE_MISMATCH", "El vínculo firmado no corresponde a esta señal");

  // The signed binding alone can't show that it was replaced since, so the snapshot must list the
  // same identifier and revision. If the grant says revision 3 and the snapshot lists only 4, the
  // table is refused; so it is when there is no snapshot.
  const auto snapshot = client_.trust().security_snapshot;
  bool listed = false;
  if (!table->binding_id.empty() && snapshot) {
    const Value revisions = json::member_or_null(*snapshot, "binding_revisions");
    if (revisions.is_array()) {
      for (const Value& entry : revisions) {
        listed =
            listed || (json_equal(json::member_or_null(entry, "binding_id"), table->binding_id) &&
                       json_equal(json::member_or_null(entry, "revision"), revision));
      }
    }
  }
  require(listed, 403, "GRANT_REVOKED", "El vínculo de la mesa cambió");
  return payload;
}

// The grant stays held. Working without the lock is possible because the clock pointer never
// changes and the link state is atomic.
void AuthorityAccess::invalidate() {
  clock_->invalidate();
  connection_ = Link::CheckpointRequired;
}

Value AuthorityAccess::public_record() {
  platform::LockGuard guard(lock_);
  bool connected = false;
  Value expires;
  if (!grant_.is_null()) {
    try {
      const Value payload = client_.assert_grant(grant_);
      const auto snapshot = client_.trust().security_snapshot;
      expires = payload.at("expires_at");
      // Reports whichever ends first: a grant until 500 with a snapshot until 450 gives 450. A
      // fault puts the expiry back to null and leaves connected false.
      if (snapshot && snapshot->at("expires_at").get<double>() < expires.get<double>())
        expires = snapshot->at("expires_at");
      connected = true;
    } catch (const contract::Fault&) {
      expires = Value();
    }
  }
  return {{"mode", "restricted-hybrid-qa"},
          {"connected", connected},
          {"connection", connection()},
          {"scope", scope_},
          {"expires", expires},
          {"tableVerificationImplemented", false},
          {"commercialReady", false}};
}

Value AuthorityAccess::grant() const {
  platform::LockGuard guard(lock_);
  return grant_;
}

std::string AuthorityAccess::connection() const {
  switch (connection_.load()) {
    case Link::Pending:
      return "pending";
    case Link::Online:
      return "online";
    case Link::Offline:
      return "offline";
    case Link::Blocked:
      return "blocked";
    case Link::CheckpointRequired:
      break;
  }
  return "checkpoint-required";
}

// With a null grant, check() answers CENTRAL_SETUP_REQUIRED and poll() does nothing; the clock and
// the link state are left as they were.
void AuthorityAccess::drop_grant() {
  grant_ = Value();
  verified_bindings_.clear();
}

CenterAccess::CenterAccess(std::unique_ptr<AuthorityAccess> control,
                           std::unique_ptr<AuthorityAccess> output)
    : control_(std::move(control)), output_(std::move(output)) {}

Value CenterAccess::check(const std::string& permission, const std::optional<TableBinding>& table) {
  require(enabled_, 403, "LOGIN_REQUIRED", "Inicia sesión en el Centro QA");
  if (permission == "broadcast.output.read") return output_->check(permission, table);
  return control_->check(permission, table);
}

void CenterAccess::poll() {
  if (!enabled_) return;
  // A fault thrown by the control grant leaves at once, so the output grant is not polled in that
  // call.
  control_->poll();
  output_->poll();
}

// Unlike check() and poll(), this works while disabled too, so a logged-out Center can still drop
// both clocks' trust.
void CenterAccess::invalidate() {
  control_->invalidate();
  output_->invalidate();
}

Value CenterAccess::public_record() {
  // The base record is the control grant's, including "connection"; the output adds only its
  // connected flag and expiry.
  Value record = control_->public_record();
  const Value output = output_->public_record();
  record["outputConnected"] = output.at("connected");
  record["outputExpires"] = output.at("expires");
  return record;
}

}  // namespace zivora::accounts
