#pragma once
// The table's program updates: the settings, the status record mirrored in
// status.json of the updates folder, the signed manifest check, the
// installer download, and the installation handed to the desktop host once
// nothing is recorded, exported or broadcast.
//
// Threads: request threads (status, configure, launch, install, cancel),
// the owner's monitor (tick every 0.5 s) and one operation thread at a time
// (check, download, apply). Lock order: the manager's lock, then the
// owner's; never the reverse. A derived manager (the Center's updater) may
// replace status, verify, install, busy_reason and tick.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/sqlite.h"
#include "platform/mutex.h"
#include "shared/updates/manifest.h"
#include "shared/updates/update_fetch.h"
#include "shared/updates/update_files.h"
#include "shared/updates/update_profile.h"

namespace zivora::updates {

// What the manager needs of its owner (the table's Store, or the Center's
// updater's own owner).
class UpdateOwner {
 public:
  virtual ~UpdateOwner() = default;
  // The loaded configuration (`_configPath`, `dataDir`, `updates`).
  virtual std::shared_ptr<const json::Value> config() const = 0;
  // Writes the configuration file as the in-memory one with `change`
  // applied (keys beginning with "_" left out), then installs it in memory.
  // The caller holds owner_lock().
  virtual void save_config(const std::function<void(json::Value&)>& change) = 0;
  // The lock of shared settings and recording state.
  virtual platform::RecursiveMutex& owner_lock() = 0;
  virtual bool owner_stopping() const = 0;
  // True while an installation is requested or running.
  virtual std::atomic<bool>& installation_pending() = 0;
  // The table database, for busy_reason; a derived manager that replaces
  // busy_reason needs none.
  virtual sqlite::Connection connect() const = 0;
  // Monotonic seconds until which a Center broadcast counts as served; 0
  // when there is none.
  virtual double broadcast_until() const = 0;
};

struct UpdateTimings {
  // Monotonic seconds that the check schedule (the three figures below)
  // counts in; empty: the system's.
  std::function<double()> clock;
  double first_check = 30;
  double check_interval = 21600;
  double retry_check = 60;
  // How old an unanswered installation request may grow before it counts
  // as dead.
  double dead_request = 60;
  FetchLimits fetch{};
  // Pause before the next download attempt, times the attempts made.
  std::chrono::milliseconds download_pause{250};
};

struct UpdateOptions {
  UpdateTimings timings{};
  // Free bytes of the volume of a folder; empty: the file system's.
  std::function<std::uintmax_t(const std::filesystem::path&)> free_space;
  // The running version; empty: the build's.
  std::string version;
  // Whether this is the built program; empty: as the program was started.
  std::optional<bool> compiled;
  // Empty: the build's.
  std::optional<UpdateProfile> profile;
  // Throws the refusal of an operation (status, message); empty: ApiError.
  // The Center answers its own error kind.
  std::function<void(int status, const std::string& message)> refuse;
};

class UpdateManager {
 public:
  explicit UpdateManager(UpdateOwner& owner, UpdateOptions options = {});
  virtual ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // The product this manager updates.
  virtual std::string product() const { return kTableProduct; }

  virtual Verified verify(const json::Value& document, const std::string& channel,
                          const json::Value& floor);
  json::Value settings() const;
  void persist(const json::Value& fields);
  virtual std::string busy_reason();
  virtual json::Value status();
  json::Value configure(const json::Value& body);
  json::Value launch(const std::string& operation);
  std::pair<json::Value, json::Value> approved();
  void check();
  void download();
  virtual json::Value install();
  json::Value cancel();
  bool automatic_offer_allowed();
  virtual void tick();

  const std::filesystem::path& directory() const { return directory_; }
  // Waits for the operation thread, if any (tests).
  void join();
  // Ends a running download at its next block and waits for the thread;
  // the owner calls it before it goes.
  void shut_down();

 protected:
  // Throws the refusal made by options_.refuse (ApiError by default).
  [[noreturn]] void refuse(int status, const std::string& message) const;
  bool operation_running() const;
  std::string running_version() const;
  // Now on the check schedule's clock.
  double schedule_now() const;
  std::filesystem::path installer_path(const json::Value& payload) const;

  UpdateOwner& owner_;
  const UpdateProfile profile_;
  const UpdateOptions options_;
  const std::filesystem::path directory_;
  // Re-entrant: the steps of tick (launch, install, persist) take it
  // again, and so do a derived manager's tick and install, which run the
  // base's steps while they hold it.
  platform::RecursiveMutex lock_;
  json::Value state_ GUARDED_BY(lock_) = json::Value::object();
  std::thread thread_ GUARDED_BY(lock_);
  std::atomic<bool> thread_running_{false};
  std::atomic<bool> shutting_down_{false};
  std::thread::id thread_id_ GUARDED_BY(lock_){};
  double next_check_ GUARDED_BY(lock_) = 0;

 private:
  void download_once();
  void work(const std::string& operation);
  void request_installation() REQUIRES(lock_);
  void settle_dead_request() REQUIRES(lock_);
};

}  // namespace zivora::updates
