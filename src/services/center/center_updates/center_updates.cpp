#include "services/center/center_updates/center_updates.h"

#include <stdexcept>
#include <thread>

#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/json_members.h"
#include "common/utf8.h"
#include "contract/center_link/center_error.h"
#include "contract/identity/atomic_json.h"
#include "services/center/center_updates/center_update_launch.h"
#include "shared/updates/update_files.h"

namespace zivora::center {
namespace fs = std::filesystem;

namespace {

using json::member_or_null;
using json::text_member;

// null, false, zero, "", {} and [] all leave the settings unset.
bool empty_setting(const json::Value& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string() || value.is_object() || value.is_array()) return value.empty();
  return false;
}

updates::UpdateOptions with_center_refusals(updates::UpdateOptions options) {
  if (!options.refuse) options.refuse = center_error;
  return options;
}

}  // namespace

void center_error(int status, const std::string& message) {
  throw center_link::CenterError(status, message);
}

CenterUpdateStore::CenterUpdateStore(const fs::path& data_directory,
                                     const updates::UpdateProfile& profile) {
  const fs::path file = data_directory / kCenterSettingsFile;
  json::Value config = updates::read_object(file);
  config["_configPath"] = fs::absolute(file).string();
  config["dataDir"] = fs::absolute(data_directory).string();
  if (empty_setting(member_or_null(config, "updates")) && updates::pilot_enabled(profile)) {
    config["updates"] = {
        {"manifestUrl", updates::approved_manifest(updates::kCenterProduct, profile)},
        {"channel", "preview"},
        {"automatic", false}};
  }
  config_ = std::make_shared<const json::Value>(std::move(config));
}

std::shared_ptr<const json::Value> CenterUpdateStore::config() const {
  platform::LockGuard guard(config_mutex_);
  return config_;
}

void CenterUpdateStore::save_config(const std::function<void(json::Value&)>& change) {
  const std::shared_ptr<const json::Value> current = config();
  json::Value file = json::Value::object();
  for (const auto& [key, value] : current->items())
    if (!key.starts_with("_")) file[key] = value;
  change(file);
  identity::atomic_json(current->at("_configPath").get<std::string>(), file);
  json::Value next = *current;
  change(next);
  platform::LockGuard guard(config_mutex_);
  config_ = std::make_shared<const json::Value>(std::move(next));
}

sqlite::Connection CenterUpdateStore::connect() const {
  throw std::logic_error("The Center's updates keep no table database");
}

CenterUpdates::CenterUpdates(fs::path data_directory, updates::UpdateOptions options,
                             CenterUpdatePlace place)
    : detail::StoreHolder{CenterUpdateStore(
          data_directory, options.profile ? *options.profile : updates::build_profile())},
      updates::UpdateManager(store, with_center_refusals(std::move(options))),
      data_directory_(std::move(data_directory)),
      root_(place.root.empty() ? program::ROOT() : place.root),
      exit_wait_(place.exit_wait) {}

// A check or download still running at the exit uses this manager: the
// shut-down ends a download at its next block, and each request of either
// ends within its one deadline, so the wait for the thread is bounded.
CenterUpdates::~CenterUpdates() { shut_down(); }

std::string CenterUpdates::product() const { return updates::kCenterProduct; }

std::string CenterUpdates::busy_reason() { return kCenterBusyReason; }

bool CenterUpdates::compiled() const { return options_.compiled.value_or(program::COMPILED()); }

json::Value CenterUpdates::state() {
  platform::LockGuard guard(lock_);
  return state_;
}

json::Value CenterUpdates::status() {
  json::Value answer = UpdateManager::status();
  answer.erase("product");
  answer["product"] = updates::kCenterProduct;
  return answer;
}

json::Value CenterUpdates::install() {
  if (!compiled()) refuse(409, "La instalación requiere el Centro compilado");
  {
    platform::LockGuard guard(lock_);
    if (operation_running() && thread_id_ != std::this_thread::get_id())
      refuse(409, "Espera a que termine la descarga");
    const json::Value payload = approved().second;
    updates::verify_package(installer_path(payload), payload);
    if (updates::version_tuple(payload.at("version")) <= updates::version_tuple(running_version()))
      refuse(409, "La versión ya está instalada");
    persist(
        {{"phase", "waiting"},
         {"message", "Actualización verificada. Se instalará cuando pulses Salir en el Centro."}});
  }
  return status();
}

void CenterUpdates::tick() {
  if (store.owner_stopping() || updates::updates_blocked(profile_)) return;
  platform::LockGuard guard(lock_);
  if (operation_running()) return;
  const std::string phase = text_member(state_, "phase");
  const json::Value current = settings();
  if (member_or_null(current, "automatic") == json::Value(true)) {
    if (phase == "available" && automatic_offer_allowed()) {
      launch("download");
      return;
    }
    if (phase == "ready" && automatic_offer_allowed() &&
        member_or_null(state_, "autoCancelledVersion") !=
            member_or_null(state_, "availableVersion")) {
      try {
        install();
      } catch (const std::exception& error) {
        persist({{"phase", "error"}, {"message", first_characters(error.what(), 250)}});
      }
      return;
    }
  }
  if (phase == "waiting" || phase == "installing" || phase == "ready") return;
  const double now = schedule_now();
  if (now < next_check_) return;
  next_check_ = now + options_.timings.check_interval;
  if (!text_member(current, "manifestUrl").empty() && !profile_.public_keys.empty())
    launch("check");
}

void CenterUpdates::after_exit(int port) {
  store.set_stopping();
  // A thread still at work after the wait goes on, and the manager's end
  // waits for it.
  const auto deadline = std::chrono::steady_clock::now() + exit_wait_;
  while (operation_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (text_member(state(), "phase") != "waiting") return;
  try {
    center::launch(*this, port);
  } catch (const std::exception& error) {
    remove_quietly(directory_ / "installing.json");
    persist(
        {{"phase", "error"},
         {"message", "No se instaló la actualización: " + first_characters(error.what(), 200)}});
  }
}

}  // namespace zivora::center
