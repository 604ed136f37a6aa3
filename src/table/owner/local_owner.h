#pragma once
// The table's one local administrator "ADM": the account with its password
// verifier, the optional six-digit PIN, the short browser sessions that prove
// a login, and the owner's consent to direct updates.
//
// The account, the PIN, the PIN failure series and the consent live in the
// table database; the sessions and the password throttle live only in this
// object, so a restart of the table server logs every owner out.
//
// Refusals are ApiError with the status and Spanish message the owner page
// shows; database failures are sqlite::Error.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "platform/mutex.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::owner {

// Seconds, with fraction, on some clock: the monotonic one for sessions and
// the password throttle, Unix time for the creation stamp and the PIN block,
// which outlive the process.
using Clock = std::function<double()>;

class LocalOwner {
 public:
  static constexpr std::string_view username = "ADM";
  static constexpr int session_seconds = 900;
  static constexpr int session_minutes = 15;
  static constexpr std::size_t max_sessions = 8;
  // Longer texts are no token, whatever a cookie holds.
  static constexpr std::size_t token_max = 128;
  static constexpr std::size_t password_min = 12;
  static constexpr std::size_t password_max = 128;
  static constexpr std::size_t failure_limit = 5;
  static constexpr double failure_window = 300;
  static constexpr double pin_block = 300;
  static constexpr std::size_t pin_length = 6;
  static constexpr std::size_t salt_bytes = 32;

  // Creates the owner tables in one unit of work; a database error passes
  // on. `clock` measures sessions and the password throttle, `wall_clock`
  // the PIN block.
  explicit LocalOwner(store::StoreCore& store, Clock clock = monotonic_now,
                      Clock wall_clock = unix_now);
  LocalOwner(const LocalOwner&) = delete;
  LocalOwner& operator=(const LocalOwner&) = delete;

  // --- account and sessions ----------------------------------------------
  // An owner row exists.
  bool enrolled() const;
  // The administration pages demand an owner login: always in the delivered
  // build, otherwise once an owner exists.
  bool required() const;
  // `token` names a live session. Never throws.
  bool authenticated(std::string_view token) const EXCLUDES(sessions_lock_);
  // The SHA-256 hex of every live session's token, so that a support report
  // can leave them out.
  std::vector<std::string> session_digests() const EXCLUDES(sessions_lock_);

  // Body {password, confirmation}: creates the account and returns the token
  // of its first session. 422 for an unfit password, 409 once an owner exists.
  std::string create(const json::Value& body) EXCLUDES(lock_);
  // Body {username, password}: returns the token of a new session.
  std::string login(const json::Value& body) EXCLUDES(lock_);
  // Body {username, password}: returns when the password is the owner's;
  // 401 otherwise, 429 while five refusals of the last 300 s stand.
  void verify_password(const json::Value& body) EXCLUDES(lock_);
  // Ends the session of `token`, if there is one.
  void logout(std::string_view token) EXCLUDES(sessions_lock_);

  // --- PIN, status and consent -------------------------------------------
  // {required, enrolled, authenticated, username, sessionMinutes,
  //  pinEnabled, directUpdates}, in that order.
  json::Value status(std::string_view token) const;
  // The owner has consented to direct updates of the table.
  bool direct_updates() const;
  // Body {enabled}: stores the consent; returns {directUpdates}.
  json::Value configure_updates(const json::Value& body, std::string_view token) EXCLUDES(lock_);
  // Body {enabled, pin, confirmation, password}: sets, replaces or removes
  // the PIN, ends every session and returns the token of a new one.
  std::string configure_pin(const json::Value& body, std::string_view token) EXCLUDES(lock_);
  // Body {pin}: returns the token of a new session.
  std::string login_pin(const json::Value& body) EXCLUDES(lock_);

 private:
  // Issues a session.
  std::string session() REQUIRES(lock_) EXCLUDES(sessions_lock_);
  void verify_password_locked(const json::Value& body) REQUIRES(lock_);
  bool pin_enabled() const;

  store::StoreCore& store_;
  const Clock clock_;
  const Clock wall_clock_;
  // Serializes the password and PIN checks with their scrypt work, and the
  // issue of sessions after them. Taken before the Store's lock, never
  // after.
  mutable platform::Mutex lock_;
  // Of sessions_ alone, so that a session check never waits for a running
  // password check. Taken last and held for no other work.
  mutable platform::Mutex sessions_lock_;
  // SHA-256 hex of a token -> its expiry on clock_.
  std::map<std::string, double> sessions_ GUARDED_BY(sessions_lock_);
  // clock_ instants of refused password checks, oldest first.
  std::vector<double> failures_ GUARDED_BY(lock_);
};

}  // namespace zivora::owner
