#pragma once
// The Center's own updates: the table's update manager with the Center's
// product, settings file and store, checking and downloading while the
// Center broadcasts, scheduling a verified update for the operator's exit,
// and handing it to the "center-update" worker once the Center has stopped.
//
// Threads: the Center's request threads (status, configure, launch,
// install, cancel), its maintenance thread (tick every 3 s), the base's one
// operation thread and, at the very end, the main thread (after_exit).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "platform/mutex.h"
#include "shared/updates/update_manager.h"

namespace zivora::center {

inline constexpr const char* kCenterBusyReason =
    "Se instalará al salir del Centro, después de finalizar sus grabaciones.";
inline constexpr const char* kCenterSettingsFile = "center-update-config.json";

// Makes the Center's refusal (a CenterError without code) of a status and
// message; the manager raises its refusals through it.
[[noreturn]] void center_error(int status, const std::string& message);

// The settings and flags the base manager asks of its owner: the settings
// file center-update-config.json of the Center data folder in memory, with
// `_configPath` and `dataDir` set, and the two flags.
class CenterUpdateStore : public updates::UpdateOwner {
 public:
  CenterUpdateStore(const std::filesystem::path& data_directory,
                    const updates::UpdateProfile& profile);

  std::shared_ptr<const json::Value> config() const override EXCLUDES(config_mutex_);
  void save_config(const std::function<void(json::Value&)>& change) override
      EXCLUDES(config_mutex_);
  platform::RecursiveMutex& owner_lock() override RETURN_CAPABILITY(lock_) { return lock_; }
  bool owner_stopping() const override { return stopping_; }
  std::atomic<bool>& installation_pending() override { return update_pending_; }
  // The Center's busy reason needs no table database.
  sqlite::Connection connect() const override;
  double broadcast_until() const override { return 0; }
  // The Center is exiting: the maintenance tick starts nothing more.
  void set_stopping() { stopping_ = true; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> update_pending_{false};
  platform::RecursiveMutex lock_;
  mutable platform::Mutex config_mutex_;
  std::shared_ptr<const json::Value> config_ GUARDED_BY(config_mutex_);
};

// Where the hand-over at the exit takes the program from, and how long the
// exit waits for a running check or download.
struct CenterUpdatePlace {
  // The program folder; empty: the running program's.
  std::filesystem::path root;
  std::chrono::milliseconds exit_wait{20000};
};

namespace detail {
// Built before the base manager, which reads the store in its constructor.
struct StoreHolder {
  CenterUpdateStore store;
};
}  // namespace detail

class CenterUpdates : private detail::StoreHolder, public updates::UpdateManager {
 public:
  // Reads the settings of `data_directory` (the Center data folder); never
  // writes them. `options.refuse` is center_error unless given.
  explicit CenterUpdates(std::filesystem::path data_directory, updates::UpdateOptions options = {},
                         CenterUpdatePlace place = {});
  ~CenterUpdates() override;

  std::string product() const override;
  std::string busy_reason() override;
  // The base's answer with `product` added last.
  json::Value status() override;
  // Verifies the stored manifest and the downloaded installer and marks the
  // update as waiting for the exit; installs nothing.
  json::Value install() override;
  // A check every 21600 s, and automatic download and scheduling when the
  // settings ask for them; nothing once the Center is exiting.
  void tick() override;
  // At the exit, with the Center's servers stopped and its lock held:
  // hands a waiting update to the worker; a failed hand-over is recorded,
  // never raised.
  void after_exit(int port);

  const std::filesystem::path& data_directory() const { return data_directory_; }
  const std::filesystem::path& root() const { return root_; }
  bool compiled() const;
  const updates::UpdateProfile& profile() const { return profile_; }
  std::string version() const { return running_version(); }
  // The status record as held (tests and the hand-over).
  json::Value state();
  CenterUpdateStore& settings_store() { return store; }

 private:
  const std::filesystem::path data_directory_;
  const std::filesystem::path root_;
  const std::chrono::milliseconds exit_wait_;
};

}  // namespace zivora::center
