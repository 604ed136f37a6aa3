/*
 * Adds a login session with age and idle limits to the grant checks of AuthorityAccess. The first
 * accept starts both timers, each successful check renews only the idle one, and logout or expiry
 * clears timers, principal and grant together. All of this state is used under the base class's
 * lock.
 */
#include "services/center/center_accounts/operator_access.h"

#include <utility>

#include "contract/transmission_contract/fault.h"

namespace zivora::accounts {

using json::Value;

OperatorAccess::OperatorAccess(authority::CentralClient& client, const Value& scope,
                               std::shared_ptr<contract::Clock> clock, Source monotonic)
    : AuthorityAccess(client, scope, std::move(clock), "operator"),
      monotonic_(std::move(monotonic)) {}

void OperatorAccess::accept(const Value& document) {
  platform::LockGuard hold(lock());
  const std::optional<Principal> previous = principal_;
  accept_locked(document);
  const Value subject = grant_locked().at("payload").at("subject");
  Principal current{subject.at("user_id").get<std::string>(),
                    subject.at("device_id").get<std::string>(),
                    subject.at("key").at("key_id").get<std::string>()};
  // The base has already taken the new grant by now, so logging out drops it too and neither
  // operator stays logged in.
  if (previous && *previous != current) {
    logout_locked();
    throw contract::Fault(403, "LOGIN_REQUIRED", "Logout required before changing operator");
  }
  principal_ = std::move(current);
  if (!started_) {
    // A renewed grant of the same operator neither restarts the age limit
    // nor counts as activity.
    started_ = activity_ = monotonic_();
  }
}

Value OperatorAccess::check(const std::string& permission,
                            const std::optional<TableBinding>& table) {
  platform::LockGuard hold(lock());
  const double now = monotonic_();
  contract::require(started_ && activity_, 403, "LOGIN_REQUIRED", "Operator login required");
  // Exactly 900 seconds idle is already too long, and a clock reading before either start ends the
  // session.
  const bool current = now - *started_ >= 0 && now - *started_ < kSessionAge &&
                       now - *activity_ >= 0 && now - *activity_ < kIdle;
  if (!current) {
    logout_locked();
    throw contract::Fault(403, "LOGIN_REQUIRED", "Operator session expired");
  }
  Value payload = check_locked(permission, table);
  // Reached only if the base check did not throw, so denied requests do not postpone the idle
  // limit.
  activity_ = now;
  return payload;
}

void OperatorAccess::logout() {
  platform::LockGuard hold(lock());
  logout_locked();
}

void OperatorAccess::logout_locked() {
  started_.reset();
  activity_.reset();
  principal_.reset();
  drop_grant();
  invalidate();
}

std::optional<OperatorAccess::Principal> OperatorAccess::principal() const {
  platform::LockGuard hold(lock());
  return principal_;
}

}  // namespace zivora::accounts
