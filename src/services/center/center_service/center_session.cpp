/*
 * Keeps the Center's bond with the central authority: a sealed state record on disk, the owner's
 * login in memory, and the control and output permissions held by `guard`. The constructor loads
 * or creates the record and builds the keys, clients and guard in the order they depend on each
 * other. login() proves the account's scope, opens the session and restores the saved grants;
 * tick() restores them again when a clock is no longer ready. `state_lock_` covers the profile,
 * state, session and last error, while `action_lock_` keeps run_action() and tick() from
 * overlapping.
 */
#include "services/center/center_service/center_session.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/program/program_paths.h"
#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/random.h"
#include "common/utf8.h"
#include "contract/center_link/certificate_pin.h"
#include "contract/identity/atomic_json.h"
#include "contract/transmission_contract/device_key.h"
#include "contract/transmission_contract/device_tls.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/power_watch.h"
#include "contract/transmission_contract/schema_check.h"
#include "platform/ascii_text.h"
#include "platform/errors.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_accounts/center_operator.h"
#include "services/center/center_service/center.h"

namespace zivora::center {
namespace {

namespace fs = std::filesystem;
using contract::Fault;
using contract::require;
using json::Value;

// NaN marks a login or activity time that is not set, since 0 would be a valid clock reading.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr double kCheckSpacing = 30;

// A missing key, the text "true" and the number 1 all count as false, so a profile option is
// switched on only by a JSON true.
bool exactly_true(const Value& profile, const char* key) {
  const auto found = profile.find(key);
  return found != profile.end() && found->is_boolean() && found->get<bool>();
}

std::string text_of(const Value& profile, const char* key) {
  return profile.at(key).get<std::string>();
}

// The state record saved in `file`, unsealed.
Value read_state(const fs::path& file, const identity::Protector& protect) {
  const Value stored = json::parse_strict(read_file_bytes(file));
  if (!stored.is_object() || !stored.contains("sealed") || !stored["sealed"].is_string())
    throw InvalidValue("Estado de cuenta dañado");
  // The sealed text holds a second JSON document, readable only after `protect` has opened it.
  const Value state = json::parse_strict(protect(stored["sealed"].get<std::string>(), true));
  bool whole = state.is_object();
  for (const char* key : {"profileId", "deviceId", "outputId", "locked"})
    whole = whole && state.contains(key);
  // `whole` is tested first because reading `locked` from a constant object that lacks the key is
  // not allowed.
  if (!whole || !state["locked"].is_boolean()) throw InvalidValue("Estado de cuenta dañado");
  return state;
}

// Empty means the system's certificate store is used. That takes both one of the two profile flags
// and tlsMode "system"; tlsMode alone still requires the CA file, whose digest must match the
// profile's.
std::optional<fs::path> central_ca(const Value& profile) {
  const bool system_trust =
      (exactly_true(profile, "fieldPilot") || exactly_true(profile, "commercialAccount")) &&
      profile.value("tlsMode", Value()) == "system";
  if (system_trust) return std::nullopt;
  const fs::path ca = program::ROOT() / text_of(profile, "tlsCaFile");
  const std::string digest = center_link::single_certificate_digest(read_file_bytes(ca));
  require(digest == text_of(profile, "tlsCaSha256DER"), 403, "INVALID_CA", "CA QA alterada");
  return ca;
}

}  // namespace

CenterSession::CenterSession(Center& center_, const Value& profile, Source human_clock,
                             platform::Mutex* shared_lock)
    : center(center_),
      action_lock_(shared_lock ? *shared_lock : own_lock_),
      root_(center_.directory / "authority"),
      file_(root_ / "state.json"),
      human_clock_(human_clock ? std::move(human_clock) : Source(boottime_now)),
      profile_(profile),
      login_at_(kNone),
      activity_(kNone) {
  fs::create_directories(root_);
  if (fs::exists(file_)) {
    // A damaged record throws here instead of being replaced, because new identifiers would no
    // longer match the saved grants and pending requests.
    state_ = read_state(file_, center.protect);
  } else {
    // The device and output identifiers are drawn once and saved at once, so later starts present
    // the same ones to the authority.
    state_ = Value{{"profileId", profile.at("profileId")},
                   {"deviceId", "host-" + uuid4()},
                   {"outputId", "output-" + uuid4()},
                   {"locked", false},
                   {"pending", Value::object()}};
    save();
  }
  require(state_.at("profileId") == profile.at("profileId"), 403, "PROFILE_MISMATCH",
          "Este perfil pertenece a otro entorno QA");
  locked_ = state_["locked"].get<bool>();

  const bool system_trust =
      (exactly_true(profile, "fieldPilot") || exactly_true(profile, "commercialAccount")) &&
      profile.value("tlsMode", Value()) == "system";
  // `ca` is empty exactly when `system_trust` is set, so the two clients below get arguments that
  // agree.
  const std::optional<fs::path> ca = central_ca(profile);
  control_key_ = std::make_shared<contract::DeviceKey>(root_ / "control-key.json", center.protect);
  output_key_ = std::make_shared<contract::DeviceKey>(root_ / "output-key.json", center.protect);
  tls = std::make_unique<contract::DeviceTLS>(root_ / "tls-key.json", center.protect);

  const std::string origin = text_of(profile, "authorityOrigin");
  const std::string pin = text_of(profile, "tlsSpkiSha256DER");
  const Value& central = profile.at("authorityPublicKey");
  const std::string device_id = state_.at("deviceId").get<std::string>();
  client_ = std::make_unique<authority::CentralClient>(origin, ca, pin, central, device_id,
                                                       control_key_, std::nullopt, system_trust);
  output_client_ = std::make_unique<authority::CentralClient>(origin, ca, pin, central, device_id,
                                                              output_key_, device_id, system_trust);

  const Value& scope = profile.at("scope");
  // Each access works through its own client, and so with its own key: control with control_key_,
  // output with output_key_.
  guard = std::make_unique<accounts::CenterAccess>(
      std::make_unique<accounts::AuthorityAccess>(*client_, scope),
      std::make_unique<accounts::AuthorityAccess>(*output_client_, scope, nullptr, "output",
                                                  state_.at("outputId").get<std::string>()));
  // A Center that was logged out stays disabled after a restart, until open_login() enables it
  // again.
  guard->set_enabled(!locked_);

  if (exactly_true(profile, "nativeMediaBridge")) {
    // The bridge receives functions, not grants, so each call reads the grant the guard holds at
    // that moment, including a renewed one.
    media_bridge = std::make_unique<CenterBridge>(
        CenterBridge::Native{[this] { return guard->control().grant(); },
                             [this] { return guard->output().grant(); }, guard->control().clock(),
                             device_id, control_key_, scope},
        [](const Value& row, double timeout) {
          return center_link::table_connection(row, timeout);
        });
  }
  // Created after the guard because its callback goes through invalidate(), which uses the guard
  // without a null test. `operator_` may still be empty then, and invalidate() tests for that.
  watch_ = std::make_unique<contract::PowerWatch>([this] { invalidate(); });
  if (exactly_true(profile, "nativeOperators"))
    operator_ = std::make_unique<accounts::CenterOperator>(*this);
}

CenterSession::~CenterSession() {
  try {
    if (watch_) watch_->close();
  } catch (const std::exception&) {
    // The exit cleanup retries a refused close.
  }
}

// Returns a copy, since open_login() may change the profile while the caller is still reading.
Value CenterSession::profile() const {
  platform::LockGuard guard_state(state_lock_);
  return profile_;
}

Value CenterSession::state() const {
  platform::LockGuard guard_state(state_lock_);
  return state_;
}

// The change is made on a copy, written to disk and only then put in memory. If `change` or the
// write throws, state_ and locked_ keep their old values. The lock is held throughout, so two
// updates cannot overwrite each other's fields.
void CenterSession::update_state(const std::function<void(Value&)>& change) {
  platform::LockGuard guard_state(state_lock_);
  Value changed = state_;
  change(changed);
  identity::atomic_json(file_, Value{{"sealed", center.protect(changed.dump(), false)}});
  state_ = std::move(changed);
  locked_ = state_.value("locked", false);
}

identity::Protector CenterSession::protector() const { return center.protect; }

Value CenterSession::state_value(const std::string& key) const {
  platform::LockGuard guard_state(state_lock_);
  return state_.value(key, Value());
}

// Replaces whole top-level entries and leaves the others alone. A null is stored as null; removing
// a key needs the other overload.
void CenterSession::update_state(const Value& changes) {
  update_state([&](Value& state) {
    for (const auto& [name, value] : changes.items()) state[name] = value;
  });
}

void CenterSession::save() {
  update_state([](Value&) {});
}

std::optional<authority::OwnerSession> CenterSession::session() const {
  platform::LockGuard guard_state(state_lock_);
  return session_;
}

std::optional<std::string> CenterSession::last_error() const {
  platform::LockGuard guard_state(state_lock_);
  return last_error_;
}

void CenterSession::set_last_error(std::optional<std::string> code) {
  platform::LockGuard guard_state(state_lock_);
  last_error_ = std::move(code);
}

Value CenterSession::sources() const { return center.document().at("sources"); }

// Offers each saved grant to its access. A refused grant is recorded in last_error_ and the loop
// goes on to the next one, while a failure during renewal leaves the function.
void CenterSession::restore() {
  if (locked_) return;
  set_last_error(std::nullopt);
  const std::pair<const char*, accounts::AuthorityAccess*> pairs[] = {
      {"controlGrant", &guard->control()}, {"outputGrant", &guard->output()}};
  for (const auto& [name, access] : pairs) {
    const Value saved = state().value(name, Value());
    if (saved.is_null() || saved.empty()) continue;
    try {
      access->accept(saved);
    } catch (const Fault& fault) {
      set_last_error(fault.code());
      // Only an expired grant is renewed, and only with a ready clock; any other refusal leaves
      // its code for the caller to report.
      if (fault.code() != "GRANT_EXPIRED" || !access->clock()->ready()) continue;
      // The renewed grant is saved before it is accepted, so it survives a restart even if
      // accept() throws.
      const Value renewed = access->client().renew(saved).at("grant");
      // A copy of the binding's name: clang 14 captures no structured binding.
      update_state([&, name = name](Value& state) { state[name] = renewed; });
      access->accept(renewed);
      set_last_error(std::nullopt);
    }
  }
  if (operator_) operator_->restore();
}

void CenterSession::invalidate() {
  guard->invalidate();
  if (operator_) operator_->invalidate();
}

// The result is complete before the lock is released, and tick() skips its turn while the action
// runs.
Value CenterSession::run_action(const std::function<Value()>& action) {
  platform::LockGuard held(action_lock_);
  return action();
}

void CenterSession::tick() {
  if (locked_ || monotonic_now() < next_restore_) return;
  // Does not wait for a running login or other action. `next_restore_` is still unchanged, so the
  // next call tries again.
  if (!action_lock_.try_lock()) return;
  platform::LockGuard held(action_lock_, std::adopt_lock);
  // Set before the work, so a failed attempt also waits its turn: a check at 100 allows the next
  // one at 130.
  next_restore_ = monotonic_now() + kCheckSpacing;
  const bool anchored = guard->control().clock()->ready() && guard->output().clock()->ready() &&
                        (!operator_ || operator_->access().clock()->ready());
  if (!anchored) {
    try {
      restore();
    } catch (const std::exception&) {
      // If the restore fails, both permissions are dropped rather than left as they were.
      guard->invalidate();
      set_last_error("RECOVERY_UNAVAILABLE");
    }
  }
  // Polled even when the restore above failed. Its errors are kept on the operator, apart from
  // last_error_, and do not leave tick().
  if (operator_) {
    try {
      operator_->access().poll();
    } catch (const Fault& fault) {
      operator_->set_last_error(fault.code());
    } catch (const std::exception&) {
      operator_->set_last_error("OPERATOR_UNAVAILABLE");
    }
  }
}

void CenterSession::close() {
  // Permissions go first, so they are already withdrawn if closing the watch throws.
  invalidate();
  watch_->close();
}

bool CenterSession::human_window(double now) const {
  // Both times are read once into locals, so the NaN test and the subtraction use the same value
  // even if a logout comes between them.
  const double login_at = login_at_;
  const double activity = activity_;
  // Both limits must hold. With login at 1000, last activity at 1050 and now at 1100, 100 must be
  // below kLoginSeconds and 50 below kIdleSeconds.
  return !std::isnan(login_at) && now - login_at < kLoginSeconds &&
         now - (std::isnan(activity) ? 0 : activity) < kIdleSeconds;
}

void CenterSession::require_human() {
  const double now = human_clock_();
  // Missing activity is tested separately because human_window() counts it as 0, which could pass
  // while the clock itself is still low.
  require(!std::isnan(activity_.load()) && human_window(now), 401, "LOGIN_REQUIRED",
          "Vuelve a iniciar sesión para controlar el Centro QA");
  // Only the idle limit starts again; login_at_ stays, so steady use cannot stretch a login beyond
  // kLoginSeconds.
  activity_ = now;
}

Value CenterSession::public_view() {
  Value view = guard->public_record();
  const Value copy = profile();
  Value choices = Value::array();
  const Value& tables = copy.at("tableIds");
  // Names follow the position in the profile: the first identifier becomes "Mesa QA 1", the second
  // "Mesa QA 2".
  for (std::size_t i = 0; i < tables.size(); ++i)
    choices.push_back(Value{{"id", tables[i]}, {"name", "Mesa QA " + std::to_string(i + 1)}});
  const std::optional<std::string> error = last_error();
  view["profileId"] = copy.at("profileId");
  view["accountEmail"] = copy.at("accountEmail");
  view["loggedIn"] = session().has_value();
  view["tableChoices"] = std::move(choices);
  // Narrower than loggedIn: the session may still exist when the login or idle limit has passed.
  // Asking here does not count as activity.
  view["humanControlAllowed"] = human_window(human_clock_());
  view["pendingTables"] = sources().size();
  view["requiredTables"] = tables.size();
  view["tlsExpires"] = copy.value("tlsLeafExpiresAt", Value());
  view["recoveryError"] = error ? Value(*error) : Value();
  view["operator"] = operator_ ? operator_->public_record() : Value();
  return view;
}

// Sends the request with the current session's bearer token. A missing or empty body goes out as
// an empty object.
Value CenterSession::account(const std::string& route, const std::optional<Value>& body) {
  const std::optional<authority::OwnerSession> owner = session();
  require(owner.has_value(), 401, "LOGIN_REQUIRED", "Inicia sesión con la cuenta QA autorizada");
  const Value sent = body && !body->empty() ? *body : Value::object();
  return client_->request("POST", "/qa/" + route, sent,
                          http::Headers{{"Authorization", "Bearer " + owner->token}});
}

Value CenterSession::login(const Value& body) {
  const Value email = body.contains("email") ? body["email"] : Value();
  const Value copy = profile();
  const bool commercial = exactly_true(copy, "commercialAccount");
  bool allowed = email.is_string();
  std::string typed;
  if (allowed) {
    typed = email.get<std::string>();
    // A commercial profile accepts any address that is not blank and has at most 200 characters.
    // Otherwise it must equal the profile's, ignoring ASCII case but not surrounding spaces:
    // "QA@x" matches "qa@x", " qa@x" does not.
    allowed = !trim_unicode_space(typed).empty() && character_count(typed) <= 200 &&
              (commercial || ascii_lower(typed) == ascii_lower(text_of(copy, "accountEmail")));
  }
  require(allowed, 403, "WRONG_QA_ACCOUNT", "Utiliza la cuenta autorizada para este Centro");

  const Value answer = client_->request(
      "POST", "/qa/login",
      Value{{"email", email}, {"password", body.contains("password") ? body["password"] : ""}});
  require(answer.is_object() && answer.contains("token") && answer["token"].is_string() &&
              answer.contains("csrf") && answer["csrf"].is_string(),
          502, "INVALID_SESSION", "Respuesta de sesión inválida");

  // The earlier session stays in force until the new one proves its scope:
  // a refused account must never sign a later owner call.
  const std::optional<authority::OwnerSession> earlier = session();
  {
    platform::LockGuard guard_state(state_lock_);
    // Installed before the scope check because account() takes its token from session_.
    session_ = authority::OwnerSession{answer["token"].get<std::string>(),
                                       answer["csrf"].get<std::string>()};
  }
  try {
    const Value context = account("context");
    require(contract::json_equal(context.at("scope"), copy.at("scope")), 403, "SCOPE_MISMATCH",
            "La cuenta corresponde a otro centro");
  } catch (...) {
    // Catches every failure, including an unreachable authority or an answer without a scope, and
    // puts back the earlier session, or none.
    platform::LockGuard guard_state(state_lock_);
    session_ = earlier;
    throw;
  }

  // The commercial address changes only the profile in memory; it is not written to the state
  // record.
  open_login(*session(),
             commercial ? Value{{"accountEmail", trim_unicode_space(typed)}} : Value::object());
  // Must follow open_login(), because restore() returns at once while locked_ is set.
  restore();
  return public_view();
}

// Makes a proven session the current one. The inner block releases state_lock_ before
// update_state() takes it, and that update also clears locked_.
void CenterSession::open_login(const authority::OwnerSession& owner, const Value& changes) {
  {
    platform::LockGuard guard_state(state_lock_);
    for (const auto& [name, value] : changes.items()) profile_[name] = value;
    session_ = owner;
  }
  update_state([](Value& state) { state["locked"] = false; });
  guard->set_enabled(true);
  // One reading serves both times, so the login and idle limits start from the same instant.
  const double now = human_clock_();
  login_at_ = now;
  activity_ = now;
}

// Ends the login in memory and disables the guard, but leaves the saved grants and the stored lock
// as they are; logout() adds the lock.
void CenterSession::drop_login() {
  {
    platform::LockGuard guard_state(state_lock_);
    session_.reset();
  }
  login_at_ = kNone;
  activity_ = kNone;
  guard->set_enabled(false);
}

Value CenterSession::logout() {
  drop_login();
  // Set before the save, so tick() and restore() stop at once, and it stays set if the write
  // throws. The saved grants are kept for the next login.
  locked_ = true;
  guard->invalidate();
  update_state([](Value& state) { state["locked"] = true; });
  return public_view();
}

// Wraps `fields` in the common record of an operation. issued_at is cut to whole seconds, so
// 1700.9 becomes 1700.
Value CenterSession::mutation(const Value& fields) const {
  Value record{{"operation_id", contract::uid()},
               {"expected_revision", 0},
               {"issued_at", static_cast<std::int64_t>(std::floor(unix_now()))}};
  for (const auto& [name, value] : fields.items()) {
    // A field may not replace the record's own entries: create_once() relies on operation_id to
    // recover a saved request.
    if (record.contains(name)) throw std::logic_error("campo de operación reservado: " + name);
    record[name] = value;
  }
  return record;
}

}  // namespace zivora::center
