#pragma once
// The Center's session with the central authority as the Center, its HTTP
// front and its entry use it: the account session of its built-in profile,
// or the field session that enrols the Center under its owner's business.
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace zivora::accounts {
class AccessGuard;
class CenterOperator;
}  // namespace zivora::accounts

namespace zivora::contract {
class DeviceTLS;
}

namespace zivora::center {

class CenterBridge;

class NativeSession {
 public:
  virtual ~NativeSession() = default;

  // Runs one account action of the HTTP front (login, logout, enrolment,
  // completion) under the session's action lock, network calls included;
  // the maintenance tick skips its pass while one runs.
  virtual json::Value run_action(const std::function<json::Value()>& action) = 0;
  virtual json::Value login(const json::Value& body) = 0;
  virtual json::Value logout() = 0;
  // Fault 401 LOGIN_REQUIRED unless the window of human control is open.
  virtual void require_human() = 0;
  virtual json::Value enroll(const json::Value& body) = 0;
  virtual json::Value complete() = 0;
  // POST "/qa/<route>" as the signed-in owner.
  virtual json::Value account(const std::string& route,
                              const std::optional<json::Value>& body = {}) = 0;
  virtual json::Value profile() const = 0;
  // The status view the Center shows as its "authority".
  virtual json::Value public_view() = 0;
  virtual void tick() = 0;
  virtual void invalidate() = 0;
  virtual void close() = 0;

  // The guard of the Center's permissions at this moment. It may be
  // replaced while the session runs, so callers ask again at each use; every
  // guard handed out lives as long as the session.
  virtual accounts::AccessGuard& access() const = 0;
  // The local operator, null without one.
  virtual accounts::CenterOperator* local_operator() const = 0;
  // The Center's half of the media bridge, null without one.
  virtual CenterBridge* center_bridge() const = 0;
  // The TLS identity of the Center's HTTPS listener.
  virtual contract::DeviceTLS& lan_tls() const = 0;
};

}  // namespace zivora::center
