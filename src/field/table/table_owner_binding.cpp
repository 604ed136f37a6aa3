/*
 * Takes an owner's login through the steps that bind this installation to one of the owner's
 * businesses, and keeps a snapshot of the progress for the panel. login() runs bind() under lock_;
 * bind() may stop early so that the owner can pick a business or, on wire version 2, a table, and
 * a later login() call goes on with the session still open. publish() then rebuilds view_, which
 * state() copies under view_lock_ alone, so reading the state does not wait for a login in
 * progress.
 */
#include "field/table/table_owner_binding.h"

#include "camera/watermark.h"
#include "common/api_error.h"
#include "common/case_fold.h"
#include "common/json_members.h"
#include "common/problem_log.h"
#include "field/owner/demo_owner_session.h"
#include "field/owner/field_exchange.h"
#include "identity/identity_errors.h"
#include "sessions/store.h"

namespace zivora::field {

namespace {

using json::Value;

constexpr const char* kNoPilot =
    "Esta cuenta no tiene un piloto preparado. Consulta al administrador del panel.";

using json::text_member;

int requested_wire_version(const Value& body) {
  const Value wire = body.value("wireVersion", Value(1));
  if (!wire.is_number_integer() && !wire.is_number_unsigned()) {
    throw ApiError(422, "Elige el tipo de conexión de la cuenta");
  }
  const auto version = wire.get<std::int64_t>();
  // Compared as 64 bits before the narrowing to int, so 4294967298 is refused instead of wrapping
  // to 2. A missing wireVersion arrives here as 1.
  if (version != 1 && version != 2) throw ApiError(422, "Elige el tipo de conexión de la cuenta");
  return int(version);
}

// Serves businesses and tables alike: a record without a pilotId must have a tableId. A missing
// name becomes null.
Value choices(const Value& records, const char* name_member) {
  Value list = Value::array();
  for (const Value& record : records) {
    list.push_back(
        {{"id", record.contains("pilotId") ? record.at("pilotId") : record.at("tableId")},
         {"name", record.value(name_member, Value())}});
  }
  return list;
}

// Rethrows the exception being handled, a refusal of the services or of
// the identity as the answer the panel shows.
[[noreturn]] void rethrow_as_answer() {
  // Must be called from inside a catch block, since a bare throw with no exception in flight ends
  // the program. Types not listed here, such as the ApiError of bind(), pass through unchanged.
  try {
    throw;
  } catch (const FieldSessionError& error) {
    throw ApiError(error.status(), error.what());
  } catch (const BootstrapError& error) {
    throw ApiError(502, error.what());
  } catch (const identity::IdentityError& error) {
    throw ApiError(409, error.what());
  } catch (const identity::VerificationError& error) {
    throw ApiError(409, error.what());
  }
}

}  // namespace

TableOwnerBinding::TableOwnerBinding(sessions::Store& store, const Value& profile)
    : store_(store),
      profile_(profile),
      binding_(store.installation_identity->directory(), profile,
               store.installation_identity->installation_id(),
               store.installation_identity->directory()),
      owner_(std::make_unique<FieldOwnerSession>(profile)) {
  // A stored binding that cannot be read does not stop construction: the error is kept for the
  // view's bindingError, and publish() still gives state() a view before the first login.
  try {
    startup_profile_ = binding_.bound_profile();
    bound_ = startup_profile_;
  } catch (const std::exception& error) {
    startup_error_ = error.what();
    log_problem("owner binding", error.what());
  }
  publish();
}

std::optional<std::string> TableOwnerBinding::business_name() {
  camera::WatermarkSources sources{store_.data, store_.options().program_folder,
                                   *store_.installation_identity};
  if (startup_profile_) sources.center_profile = [this] { return *startup_profile_; };
  try {
    const auto record = camera::business_display(sources);
    if (record) return record->at("name").get<std::string>();
  } catch (const std::exception&) {
    // Shown as no name; the banner reports the same failure itself.
  }
  return std::nullopt;
}

Value TableOwnerBinding::state() {
  Value state;
  {
    std::lock_guard hold(view_lock_);
    state = view_;
  }
  const auto name = business_name();
  state["businessName"] = name ? Value(*name) : Value();
  return state;
}

void TableOwnerBinding::publish() {
  // Guards the at() reads of ownerId, scope and tableIds below; a bound profile with a null or
  // absent ownerId counts as not prepared.
  const bool prepared = bound_ && !bound_->value("ownerId", Value()).is_null();
  Value view{
      {"fieldPilot", true},
      {"wireVersion", wire_version(owner_->profile())},
      {"loggedIn", owner_->actor().has_value()},
      {"businessChoices", choices(Value(owner_->pilots()), "businessName")},
      {"needsBusinessSelection", owner_->pilots().size() > 1 && !chosen_pilot_},
      {"tableChoices",
       chosen_pilot_ ? choices(chosen_pilot_->at("tables"), "name") : Value::array()},
      {"needsTableSelection", chosen_pilot_.has_value()},
      // The business the table step is for, which that step sends back.
      {"chosenBusiness",
       chosen_pilot_ ? choices(Value::array({*chosen_pilot_}), "businessName")[0] : Value()},
      {"bindingPrepared", prepared},
      {"ownerId", prepared ? bound_->at("ownerId") : Value()},
      {"scope", prepared ? bound_->at("scope") : Value::object()},
      {"tableIds", prepared ? bound_->at("tableIds") : Value::array()},
      {"businessName", Value()},
      {"bindingError", startup_error_ ? Value(*startup_error_) : Value()},
      {"restartRequired", restart_required_}};
  std::lock_guard hold(view_lock_);
  view_ = std::move(view);
}

void TableOwnerBinding::choose_session(int wire_version) {
  const bool second = dynamic_cast<DemoOwnerSession*>(owner_.get()) != nullptr;
  if (second == (wire_version == 2)) return;
  std::unique_ptr<FieldOwnerSession> replacement =
      wire_version == 2 ? std::make_unique<DemoOwnerSession>(profile_)
                        : std::make_unique<FieldOwnerSession>(profile_);
  // The transport and clock set on the old session survive the switch; the chosen business does
  // not, because it came from that session.
  replacement->transport = owner_->transport;
  replacement->clock = owner_->clock;
  owner_->logout();
  owner_ = std::move(replacement);
  chosen_pilot_.reset();
  publish();
}

Value TableOwnerBinding::login(const Value& body) {
  std::lock_guard hold(lock_);
  try {
    bind(body.is_object() ? body : Value::object());
  } catch (...) {
    // Comes before the rethrow, which does not return, so that the view also shows what a failed
    // attempt changed, such as a cleared business choice.
    publish();
    rethrow_as_answer();
  }
  publish();
  return state();
}

void TableOwnerBinding::bind(const Value& body) {
  const int wire = requested_wire_version(body);
  choose_session(wire);
  const std::string email = text_member(body, "email");
  const std::string password = text_member(body, "password");
  const std::string choice = text_member(body, "pilotId");
  // Lets the later steps omit the password. For example, on wire version 2 an owner with two
  // businesses first sends email and password and gets the business list, then email and pilotId
  // and gets the tables, then adds the tableId and is bound. A different email, or any password
  // sent again, starts a new login and clears the choice.
  const bool reuse =
      !choice.empty() && password.empty() && owner_->actor() &&
      case_folded(owner_->actor()->at("email").get<std::string>()) == case_folded(email);
  if (!reuse) {
    chosen_pilot_.reset();
    owner_->login(email, password);
  }
  const Value records = owner_->owner_context();
  if (records.size() > 1 && choice.empty()) return;
  const Value* record = nullptr;
  for (const Value& candidate : records) {
    if (choice.empty() || candidate.at("pilotId") == Value(choice)) {
      record = &candidate;
      break;
    }
  }
  // Reached with no records at all, or with a pilotId that is not among this owner's.
  if (record == nullptr) throw FieldSessionError(kNoPilot);
  const std::string pilot_id = record->at("pilotId").get<std::string>();
  const std::string table_id = text_member(body, "tableId");
  if (wire == 2 && table_id.empty()) {
    chosen_pilot_ = *record;
    return;
  }

  const Value protection = body.value("protection", Value("tpm"));
  // Only the boolean true counts as consent, so the text "true" gives 422. The refusal comes
  // before create() is called.
  const bool consented = protection == "windows" && body.value("acceptWindows", Value()) == true;
  if (protection != "tpm" && !consented) {
    throw ApiError(422, "Confirma Windows sin TPM o utiliza TPM");
  }
  const Value description =
      store_.installation_identity->identity().create(protection.get<std::string>());
  const std::string& installation_id = binding_.installation_id();
  owner_->authorize_field(pilot_id, installation_id, description.at("keyId").get<std::string>());
  // The cast holds because choose_session() has already made owner_ a DemoOwnerSession whenever
  // wire is 2.
  const Value device = wire == 2
                           ? static_cast<DemoOwnerSession&>(*owner_).device_request(
                                 pilot_id, installation_id, binding_.identity(), table_id, "table")
                           : owner_->device_request(pilot_id, installation_id, binding_.identity());
  const Credentials field_token{"", "", owner_->field()->at("token").get<std::string>()};
  const Value document = owner_->_post("field", "bootstrap", device, field_token).body;
  // Reads the actor's id, as the post above reads the field token, so the logout has to wait until
  // after this call.
  const Value payload =
      binding_.accept(document, device, owner_->actor()->at("id").get<std::string>());
  bound_ = binding_.bound_profile();
  restart_required_ = true;
  chosen_pilot_.reset();
  owner_->logout();

  camera::WatermarkSources sources{store_.data, store_.options().program_folder,
                                   *store_.installation_identity};
  try {
    camera::remember_business(sources, payload.at("scope").at("business_id"),
                              record->value("businessName", Value()));
  } catch (const InvalidValue& error) {
    throw ApiError(422, error.what());
  }
}

Value TableOwnerBinding::logout() {
  // Ends only the owner's session: bound_ and restart_required_ stay, so a prepared binding is
  // still shown afterwards.
  std::lock_guard hold(lock_);
  owner_->logout();
  chosen_pilot_.reset();
  publish();
  return state();
}

}  // namespace zivora::field
