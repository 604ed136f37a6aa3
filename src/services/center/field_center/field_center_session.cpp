/*
 * Stands in front of the account session from before the owner has bound the Center until after.
 * Unbound, it answers with a refusing guard, placeholder views and empty results. sign_in obtains
 * and stores a binding, and take_binding then builds the one FieldBoundSession to which later
 * calls are forwarded; a binding found at start does the same in the constructor. Login work runs
 * under lock_, while views and lookups read the atomic bound_view_ and a copy of the owner's view
 * kept under view_lock_.
 */
#include "services/center/field_center/field_center_session.h"

#include "common/file_bytes.h"
#include "common/json_members.h"
#include "common/random.h"
#include "contract/center_link/center_error.h"
#include "contract/field_owner/field_exchange.h"
#include "contract/field_owner/field_session_error.h"
#include "contract/field_owner/owner_login.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/installation_identity.h"
#include "contract/transmission_contract/device_tls.h"
#include "contract/transmission_contract/fault.h"
#include "services/center/center_service/center.h"
#include "services/center/field_center/field_bound_session.h"

namespace zivora::field_center {
namespace {

namespace fs = std::filesystem;
using contract::Fault;
using contract::require;
using json::Value;

constexpr const char* kLoginRequired = "Vuelve a iniciar sesión para controlar el Centro QA";

// The installation identifier kept in `root`, written once when missing.
std::string installation_identifier(const fs::path& root) {
  // An existing file is not rewritten, so the identifier stays the same across starts. Unusable
  // content, such as a number in place of the text, raises an error instead of being replaced by a
  // new identity. The parsed form is returned, not the raw text.
  const fs::path file = root / "installation.json";
  if (!fs::exists(file)) identity::atomic_json(file, Value{{"installationId", uuid4()}});
  const Value content = json::parse_strict(read_file_bytes(file));
  const Value id = content.is_object() ? json::member_or_null(content, "installationId") : Value();
  const std::optional<std::string> parsed =
      id.is_string() ? identity::parse_uuid(id.get<std::string>()) : std::nullopt;
  if (!parsed) throw InvalidValue("installation.json del Centro sin identificador válido");
  return *parsed;
}

// Runs one account action: the owner sessions' refusals reach the Center's
// front with their status and message, like its own.
template <typename Action>
auto answered(Action&& action) {
  // Only FieldSessionError is translated; a contract Fault passes through unchanged.
  try {
    return action();
  } catch (const field_owner::FieldSessionError& error) {
    throw center_link::CenterError(error.status(), error.message());
  }
}

}  // namespace

// Refuses whatever it is asked, so no access is granted before guard_ points at the bound
// session's access.
Value PendingGuard::check(const std::string&, const std::optional<accounts::TableBinding>&) {
  throw Fault(403, "OWNER_BINDING_REQUIRED", "Conecta primero la cuenta del negocio");
}

Value PendingGuard::public_record() {
  return Value{{"connected", false}, {"outputConnected", false}, {"connection", "pending"}};
}

// The installation identifier must be read before the FieldBinding, which is built with it.
// Starting with a stored binding ends the constructor early, without a TLS identity of its own;
// lan_tls() depends on that.
FieldCenterSession::FieldCenterSession(center::Center& center, const Value& profile,
                                       Options options)
    : center_(center),
      field_profile_(profile),
      field_owner_(std::make_unique<field_owner::FieldOwnerSession>(profile)),
      field_root_(center.directory / "field-owner"),
      field_identity_(field_root_, options.key_store),
      guard_(&pending_guard_) {
  if (options.transport) field_owner_->transport = options.transport;
  if (options.clock) field_owner_->clock = options.clock;
  fs::create_directories(field_root_);
  installation_id_ = installation_identifier(field_root_);
  field_binding_ = std::make_unique<field_owner::FieldBinding>(
      field_root_, profile, installation_id_, field_root_,
      field_owner::FieldBinding::Options{options.key_store, center.protect, options.clock});
  // public_view() reads the fields of this view as required ones, so it must be filled before the
  // first call.
  remember_owner();
  if (field_binding_->load()) {
    take_binding(field_binding_->bound_profile());
    return;
  }
  const fs::path root = center.directory / "authority";
  fs::create_directories(root);
  // Kept even after a later login binds the Center, so the LAN identity does not change while the
  // program runs.
  tls_ = std::make_unique<contract::DeviceTLS>(root / "tls-key.json", center.protect);
}

FieldCenterSession::~FieldCenterSession() = default;

// Does not use answered(), because the owner's view has to be refreshed before the refusal leaves.
Value FieldCenterSession::login(const Value& body) {
  // Every refusal leaves the public view as the owner session stands.
  try {
    return sign_in(body);
  } catch (const field_owner::FieldSessionError& error) {
    remember_owner();
    throw center_link::CenterError(error.status(), error.message());
  } catch (...) {
    remember_owner();
    throw;
  }
}

// Runs with lock_ held, as the hooks require. The steps build on one another: the owner's login
// gives the business record, the local key gives the id sent in the bootstrap, and the accepted
// bootstrap gives the bound profile. Only then is the login opened on the bound session.
Value FieldCenterSession::sign_in(const Value& body) {
  const std::optional<int> wire = field_owner::requested_wire_version(body);
  require(wire.has_value(), 422, "INVALID_PROTOCOL", field_owner::kChooseWireVersion);
  const int version = *wire;

  // Null on the first login. Once set it stays valid, because take_binding never replaces the
  // session.
  FieldBoundSession* bound = bound_view_.load();
  // Once the Center is signed in, a new request always asks for the
  // password: holding the control token must not renew the owner's window.
  field_owner::OwnerLoginHooks hooks;
  hooks.may_reuse = !(bound && bound->session().has_value());
  hooks.replaced = [this]() REQUIRES(lock_) { remember_owner(); };
  // Ends the previous login before the new one is tried. If a later step fails, the bound session
  // stays signed out, since open_login comes only near the end.
  hooks.before_login = [bound] {
    if (bound) {
      bound->drop_login();
      bound->invalidate();
    }
  };
  hooks.owner_changed = [this]() REQUIRES(lock_) { remember_owner(); };
  const std::optional<Value> record =
      field_owner::sign_in_owner(field_owner_, field_profile_, version, body, hooks);
  // With no business settled nothing is bound, and the view returned carries the choices for the
  // next request.
  if (!record) return public_view();

  const std::optional<std::string> protection = field_owner::requested_protection(body);
  // The owner may already be signed in when this refuses, but no key has been created and no
  // bootstrap requested.
  require(protection.has_value(), 422, "PROTECTION_REQUIRED", field_owner::kChooseProtection);
  const Value description = field_identity_.create(*protection);

  const std::string pilot_id = record->at("pilotId").get<std::string>();
  const field_owner::FieldBootstrap bootstrap = field_owner::request_bootstrap(
      *field_owner_, version, pilot_id, installation_id_,
      description.at("keyId").get<std::string>(), field_identity_, std::nullopt, "center");
  const Value field = *field_owner_->field();
  const std::string token = field.at("token").get<std::string>();
  const std::string owner_email = field_owner_->actor()->at("email").get<std::string>();
  // Must succeed before the profile is read from the binding; if it throws, no bound session is
  // built from this bootstrap.
  field_binding_->accept(bootstrap.document, bootstrap.device,
                         field_owner_->actor()->at("id").get<std::string>());
  Value changes = field_binding_->bound_profile();
  // Does nothing on a repeated login. The fresh profile then reaches the existing session through
  // open_login, which is also the only way the account's address gets there.
  take_binding(changes);

  FieldBoundSession& session = *bound_;
  changes["accountEmail"] = owner_email;
  session.open_login(authority::OwnerSession{token, field.at("challenge").get<std::string>()},
                     changes);
  try {
    // Only a Fault can be tolerated here; other exceptions end the login for both versions.
    session.restore();
  } catch (const Fault& fault) {
    // The second version signs the owner in all the same and shows why the
    // grants did not come back.
    if (version == 1) throw;
    // The access is invalidated before the fault is recorded, so the owner is signed in without
    // the access relying on grants that failed to come back.
    session.access().invalidate();
    session.set_last_error(fault.code());
  }
  return public_view();
}

void FieldCenterSession::take_binding(const Value& bound_profile) {
  if (bound_) return;
  // Built on the session's own lock, which the route holding it keeps: no
  // maintenance pass restores grants while this login completes.
  bound_ = std::make_unique<FieldBoundSession>(center_, bound_profile, lock_);
  // Published only after the session is fully built, because callers load this pointer without
  // holding lock_.
  bound_view_ = bound_.get();
  guard_ = &bound_->access();
}

// Copies what public_view() needs, so that a status request need not touch the owner session while
// a login is using it. The view is built first and view_lock_ is held only for the move.
void FieldCenterSession::remember_owner() {
  Value choices = Value::array();
  for (const Value& record : field_owner_->pilots())
    choices.push_back(Value{{"id", json::member_or_null(record, "pilotId")},
                            {"name", json::member_or_null(record, "businessName")}});
  Value view{{"businessChoices", std::move(choices)},
             {"records", field_owner_->pilots().size()},
             {"wireVersion", field_owner::wire_version(field_owner_->profile())}};
  platform::LockGuard hold(view_lock_);
  owner_view_ = std::move(view);
}

// Does not take lock_, so it can answer while a login or another action holds it.
Value FieldCenterSession::public_view() {
  Value owner;
  {
    platform::LockGuard hold(view_lock_);
    owner = owner_view_;
  }
  FieldBoundSession* bound = bound_view_.load();
  Value view;
  bool signed_in = false;
  Value wire = owner.at("wireVersion");
  if (bound) {
    view = bound->public_view();
    view["fieldPilot"] = true;
    const Value profile = bound->profile();
    wire = field_owner::wire_version(profile);
    // The number of linked tables that the binding lists. With the first version the bound view's
    // own value, if it has one, is kept.
    if (field_owner::second_wire_version(profile))
      view["pendingTables"] = bound->configured_tables().size();
    signed_in = bound->session().has_value();
  } else {
    // Fills in the fields by hand so that a front end finds them before there is a bound session.
    view = pending_guard_.public_record();
    view["fieldPilot"] = true;
    view["profileId"] = field_profile_.at("profileId");
    view["accountEmail"] = "";
    view["loggedIn"] = false;
    view["humanControlAllowed"] = false;
    view["tableChoices"] = Value::array();
    view["pendingTables"] = 0;
    view["requiredTables"] = 1;
  }
  view["businessChoices"] = owner.at("businessChoices");
  // With one record there is nothing to choose. With three the choice is needed until the bound
  // session is signed in, and no longer after that.
  view["needsBusinessSelection"] = owner.at("records").get<std::size_t>() > 1 && !signed_in;
  view["wireVersion"] = wire;
  view["bindingPrepared"] = bound != nullptr;
  return view;
}

void FieldCenterSession::tick() {
  if (FieldBoundSession* bound = bound_view_.load()) bound->tick();
}

void FieldCenterSession::invalidate() {
  if (FieldBoundSession* bound = bound_view_.load()) bound->invalidate();
}

// The field owner is signed out and the view refreshed first, so both hold even if the bound
// session's logout raises.
Value FieldCenterSession::logout() {
  field_owner_->logout();
  remember_owner();
  if (FieldBoundSession* bound = bound_view_.load()) answered([&] { return bound->logout(); });
  return public_view();
}

// Holds lock_ for the whole action. The action must not call anything that takes the lock itself,
// such as close().
Value FieldCenterSession::run_action(const std::function<Value()>& action) {
  platform::LockGuard held(lock_);
  return action();
}

void FieldCenterSession::close() {
  platform::LockGuard hold(lock_);
  field_owner_->logout();
  remember_owner();
  if (FieldBoundSession* bound = bound_view_.load()) bound->close();
}

std::set<Value> FieldCenterSession::configured_tables() {
  FieldBoundSession* bound = bound_view_.load();
  return bound ? bound->configured_tables() : std::set<Value>();
}

// Checks only that a binding exists, not that someone is signed in; the bound session decides that
// for itself.
FieldBoundSession& FieldCenterSession::bound_or_refuse(const char* refusal) const {
  FieldBoundSession* bound = bound_view_.load();
  if (!bound) throw Fault(401, "LOGIN_REQUIRED", refusal);
  return *bound;
}

void FieldCenterSession::require_human() { bound_or_refuse(kLoginRequired).require_human(); }

Value FieldCenterSession::enroll(const Value& body) {
  FieldBoundSession& bound = bound_or_refuse(kLoginRequired);
  return answered([&] { return bound.enroll(body); });
}

Value FieldCenterSession::complete() {
  FieldBoundSession& bound = bound_or_refuse(kLoginRequired);
  return answered([&] { return bound.complete(); });
}

Value FieldCenterSession::account(const std::string& route, const std::optional<Value>& body) {
  return bound_or_refuse("Inicia sesión con la cuenta QA autorizada").account(route, body);
}

Value FieldCenterSession::profile() const {
  FieldBoundSession* bound = bound_view_.load();
  return bound ? bound->profile() : field_profile_;
}

// Null until the Center is bound, as is center_bridge(), so callers must test the result.
accounts::CenterOperator* FieldCenterSession::local_operator() const {
  FieldBoundSession* bound = bound_view_.load();
  return bound ? bound->local_operator() : nullptr;
}

center::CenterBridge* FieldCenterSession::center_bridge() const {
  FieldBoundSession* bound = bound_view_.load();
  return bound ? bound->center_bridge() : nullptr;
}

// Without tls_ the constructor took a stored binding, so the bound session already exists and the
// pointer cannot be null.
contract::DeviceTLS& FieldCenterSession::lan_tls() const {
  // A Center that started bound never had a pending identity.
  return tls_ ? *tls_ : bound_view_.load()->lan_tls();
}

std::unique_ptr<center::NativeSession> center_session(center::Center& center,
                                                      const Value& profile) {
  // Both flags are compared with true itself, so a missing member or the text "true" does not
  // count. A profile with fieldPilot and commercialAccount both true gets the ordinary account
  // session.
  const bool field = json::member_or_null(profile, "fieldPilot") == Value(true) &&
                     json::member_or_null(profile, "commercialAccount") != Value(true);
  if (field) return std::make_unique<FieldCenterSession>(center, profile);
  return center::account_session(center, profile);
}

}  // namespace zivora::field_center
