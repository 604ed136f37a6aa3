// The wired network of a camera plugged straight into the computer: a
// proposal, its one-use token, and the change made by one worker at a time
// after the user confirmed it.
#include <filesystem>

#include "common/api_error.h"
#include "common/json_members.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "shared/camera/camera_network.h"
#include "table/setup/desktop_setup.h"
#include "table/store/store_core.h"

namespace zivora::setup {
namespace fs = std::filesystem;

namespace {

// Waiting proposals never exceed this count: network_plan empties the whole map when a new one
// would be the ninth.
constexpr std::size_t kWaitingPlans = 8;
// Counted on the steady clock, so setting the computer's time neither shortens nor extends a
// proposal.
constexpr std::chrono::seconds kPlanLife{60};
constexpr const char* kNotCompleted =
    "No se pudo completar el ajuste. Comprueba la red antes de reintentarlo.";

}  // namespace

// Hands out a copy taken under the lock, so the caller can add it to an answer while the worker
// publishes a new outcome. It is null until the first network_apply.
json::Value DesktopSetup::current_job() {
  platform::LockGuard guard(network_lock);
  return network_job;
}

// Takes network_lock itself, and that lock is not re-entrant, so code already holding it must
// assign network_job directly, as network_apply does.
void DesktopSetup::set_job(json::Value job) {
  platform::LockGuard guard(network_lock);
  network_job = std::move(job);
}

json::Value DesktopSetup::network_status() {
  json::Value answer;
  try {
    answer = camera::diagnosis(camera::snapshot(*platform_.adapters));
  } catch (const InvalidValue&) {
    throw ApiError(422, "No se pudo comprobar la red. Revisa el cable y vuelve a intentarlo.");
  } catch (const OsError&) {
    throw ApiError(422, "No se pudo comprobar la red. Revisa el cable y vuelve a intentarlo.");
  }
  // Added after the adapters were read, so network_lock is never held during that slower step.
  answer["job"] = current_job();
  return answer;
}

// Changes nothing on the computer. It computes a proposal from the adapters as they are now and
// keeps it here under a random token. The page gets only the token and a summary, so what is
// applied later cannot differ from what was proposed.
json::Value DesktopSetup::network_plan(const json::Value& body) {
  // Only the reason, not the whole status: a damaged legal bundle must not
  // keep the camera off the network.
  if (!camera_change_reason().empty()) {
    throw ApiError(409, "Finaliza la grabación antes de preparar Ethernet.");
  }
  json::Value plan;
  try {
    plan = camera::prepare(camera::snapshot(*platform_.adapters),
                           json::member_or(body, "interfaceId", ""),
                           json::member_or(body, "cameraIp", ""));
  } catch (const InvalidValue& refused) {
    throw ApiError(422, refused.what());
  } catch (const TypeError&) {
    throw ApiError(422, "No se pudo preparar una propuesta de red.");
  } catch (const json::Value::type_error&) {
    throw ApiError(422, "No se pudo preparar una propuesta de red.");
  } catch (const OsError&) {
    throw ApiError(422, "No se pudo preparar una propuesta de red.");
  }
  // A plan that is already ready needs no change, so it goes back without a token and nothing is
  // stored.
  if (plan.at("ready") == true) return plan;

  std::string token;
  {
    platform::LockGuard guard(network_lock);
    const auto now = Clock::now();
    // Expired entries go first, so only live ones count towards the limit. A proposal is already
    // expired at the exact instant of its deadline.
    std::erase_if(network_plans, [now](const auto& entry) { return entry.second.expires <= now; });
    // With eight live proposals all of them are dropped, not just the oldest, and their tokens
    // then get the 409 of network_apply.
    if (network_plans.size() >= kWaitingPlans) network_plans.clear();
    token = random_token(32);
    network_plans[token] = PlanReceipt{plan, now + kPlanLife};
  }
  const std::string name = plan.at("interfaceName").get<std::string>();
  const std::string address = plan.at("address").get<std::string>();
  return {{"ready", false},
          {"planToken", token},
          {"interfaceName", name},
          {"address", address},
          {"cameraIp", plan.at("cameraIp")},
          {"message", "Solo se ajustará " + name + " a " + address +
                          "/24, sin puerta de enlace ni cambios de DNS o Wi-Fi. El sistema pedirá "
                          "autorización."}};
}

// Checks, token removal, the "preparing" state and the thread start happen under one hold of
// network_lock, so two simultaneous requests cannot both use a token or both start a worker.
json::Value DesktopSetup::network_apply(const json::Value& body) {
  // A missing member reads as "", which differs from true and is refused like an explicit false.
  if (json::member_or(body, "confirmed", "") != true) {
    throw ApiError(422, "Confirma la propuesta de Ethernet antes de aplicarla.");
  }
  const auto token = body.find("planToken");
  if (token == body.end() || !token->is_string()) throw ApiError(422, "Propuesta de red inválida.");

  platform::LockGuard guard(network_lock);
  // The job is null before the first apply, and `at` would throw on it, hence the object check
  // first.
  if (network_job.is_object() && network_job.at("phase") == "preparing") {
    throw ApiError(409, "Ya se está preparando Ethernet.");
  }
  const auto receipt = network_plans.find(token->get<std::string>());
  if (receipt == network_plans.end()) {
    throw ApiError(409, "La propuesta venció o ya se utilizó. Comprueba la red otra vez.");
  }
  // The receipt leaves the map before its expiry is checked, so a token is spent even when it
  // turns out to be too late.
  const PlanReceipt taken = std::move(receipt->second);
  network_plans.erase(receipt);
  if (taken.expires <= Clock::now()) {
    throw ApiError(409, "La propuesta venció o ya se utilizó. Comprueba la red otra vez.");
  }
  network_job = {{"phase", "preparing"},
                 {"message", "Confirma la solicitud del sistema para preparar solo Ethernet."}};
  // The last worker has published its outcome, which is all it does before
  // it ends.
  if (worker_.joinable()) worker_.join();
  // The plan is copied into the thread because `taken` ends with this call. The join above is
  // required: assigning to a std::thread that is still joinable terminates the program.
  worker_ = std::thread([this, plan = taken.plan] { apply_worker(plan); });
  return {{"started", true}};
}

// Runs on its own thread, where an escaping exception would end the program, so each failure
// becomes an "error" job. It starts without network_lock, as camera_inspection takes the Store's
// lock, which must come first.
void DesktopSetup::apply_worker(json::Value plan) {
  json::Value job;
  try {
    const json::Value result = camera_inspection([&] {
      // Up to a minute may have passed since the proposal. The plan is computed again for the same
      // interface and camera and must match in full; an adapter whose address changed meanwhile,
      // for instance, stops the change here.
      const json::Value again = camera::prepare(camera::snapshot(*platform_.adapters),
                                                plan.at("interfaceId"), plan.at("cameraIp"));
      if (again != plan)
        throw InvalidValue("La red cambió. Compruébala otra vez antes de aplicar el ajuste.");
      const fs::path folder = store.data / "camera-network";
      // An existing folder is no error, so later runs pass through here too.
      fs::create_directory(folder);
      const double now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // Written before the change: if the record cannot be saved, the exception leaves the network
      // untouched. The random name keeps earlier records from being overwritten.
      identity::atomic_json(folder / ("before-" + hex(random_bytes(12)) + ".json"),
                            {{"createdAt", now}, {"plan", plan}});
      return camera::apply_wired(*platform_.adapters, *platform_.elevation, plan);
    });
    job = {{"phase", "ready"}};
    // Members of the result are laid over the job, so a "phase" among them would replace "ready".
    for (const auto& [key, value] : result.items()) job[key] = value;
  } catch (const InvalidValue& refused) {
    job = {{"phase", "error"}, {"message", refused.what()}};
  } catch (...) {
    // Only the text of an InvalidValue is shown as it is; other failures get this fixed message.
    job = {{"phase", "error"}, {"message", kNotCompleted}};
  }
  set_job(std::move(job));
}

}  // namespace zivora::setup
