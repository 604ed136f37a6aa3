#include "services/table/field_table/table_owner_binding.h"

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/json_members.h"
#include "common/problem_log.h"
#include "contract/field_owner/field_exchange.h"
#include "contract/field_owner/field_session_error.h"
#include "contract/field_owner/owner_login.h"
#include "contract/identity/identity_errors.h"
#include "shared/camera/watermark.h"

namespace zivora::field_table {

namespace {

using json::Value;

using json::text_member;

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
  try {
    throw;
  } catch (const field_owner::FieldSessionError& error) {
    throw ApiError(error.status(), error.what());
  } catch (const field_owner::BootstrapError& error) {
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
      owner_(std::make_unique<field_owner::FieldOwnerSession>(profile)) {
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
    platform::LockGuard hold(view_lock_);
    state = view_;
  }
  const auto name = business_name();
  state["businessName"] = name ? Value(*name) : Value();
  return state;
}

void TableOwnerBinding::publish() {
  const bool prepared = bound_ && !bound_->value("ownerId", Value()).is_null();
  Value view{{"fieldPilot", true},
             {"wireVersion", field_owner::wire_version(owner_->profile())},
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
  platform::LockGuard hold(view_lock_);
  view_ = std::move(view);
}

Value TableOwnerBinding::login(const Value& body) {
  platform::LockGuard hold(lock_);
  try {
    bind(body.is_object() ? body : Value::object());
  } catch (...) {
    publish();
    rethrow_as_answer();
  }
  publish();
  return state();
}

void TableOwnerBinding::bind(const Value& body) {
  const std::optional<int> requested = field_owner::requested_wire_version(body);
  if (!requested) throw ApiError(422, field_owner::kChooseWireVersion);
  const int wire = *requested;
  field_owner::OwnerLoginHooks hooks;
  hooks.replaced = [this]() REQUIRES(lock_) {
    chosen_pilot_.reset();
    publish();
  };
  hooks.before_login = [this]() REQUIRES(lock_) { chosen_pilot_.reset(); };
  const std::optional<Value> record =
      field_owner::sign_in_owner(owner_, profile_, wire, body, hooks);
  if (!record) return;
  const std::string pilot_id = record->at("pilotId").get<std::string>();
  const std::string table_id = text_member(body, "tableId");
  if (wire == 2 && table_id.empty()) {
    chosen_pilot_ = *record;
    return;
  }

  const std::optional<std::string> protection = field_owner::requested_protection(body);
  if (!protection) throw ApiError(422, field_owner::kChooseProtection);
  const Value description = store_.installation_identity->identity().create(*protection);
  const field_owner::FieldBootstrap bootstrap = field_owner::request_bootstrap(
      *owner_, wire, pilot_id, binding_.installation_id(),
      description.at("keyId").get<std::string>(), binding_.identity(), table_id, "table");
  const Value payload = binding_.accept(bootstrap.document, bootstrap.device,
                                        owner_->actor()->at("id").get<std::string>());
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
  platform::LockGuard hold(lock_);
  owner_->logout();
  chosen_pilot_.reset();
  publish();
  return state();
}

}  // namespace zivora::field_table
