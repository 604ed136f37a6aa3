#pragma once
// A native operator's session laid over the operator's centrally signed
// grant: the grant must be made out to this device and key for a named user,
// and the session ends 8 hours after the first acceptance or after 15
// minutes without a successful check. The limits only ever end a session
// sooner; every check still runs the full grant and binding checks.
//
// Both limits are about the person at the keyboard, so they run on the clock
// that keeps counting while the computer sleeps.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/clock.h"
#include "services/center/center_accounts/center_authority.h"

namespace zivora::accounts {

class OperatorAccess : public AuthorityAccess {
 public:
  using Source = std::function<double()>;
  static constexpr double kSessionAge = 28800;
  static constexpr double kIdle = 900;

  // The logged-in operator: (user id, device id, key id).
  using Principal = std::tuple<std::string, std::string, std::string>;

  OperatorAccess(authority::CentralClient& client, const json::Value& scope,
                 std::shared_ptr<contract::Clock> clock = nullptr, Source monotonic = boottime_now);

  // Logs the grant's operator in; a grant of another operator while one is
  // logged in logs out and refuses with 403 LOGIN_REQUIRED.
  void accept(const json::Value& document) override EXCLUDES(lock());
  // The base check while the session is current; 403 LOGIN_REQUIRED when
  // nobody is logged in or the session ran out (which logs out).
  json::Value check(const std::string& permission,
                    const std::optional<TableBinding>& table = std::nullopt) override
      EXCLUDES(lock());
  // Ends the session, drops the grant and the verified bindings and has the
  // clock checkpointed again before the next operator.
  void logout() EXCLUDES(lock());

  std::optional<Principal> principal() const EXCLUDES(lock());

 private:
  void logout_locked() REQUIRES(lock());

  const Source monotonic_;
  // Set and cleared together.
  std::optional<double> started_ GUARDED_BY(lock());
  std::optional<double> activity_ GUARDED_BY(lock());
  std::optional<Principal> principal_ GUARDED_BY(lock());
};

}  // namespace zivora::accounts
