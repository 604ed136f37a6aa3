#pragma once
// The update manager's owner for tests: a configuration file in a temporary
// folder, a table database with the two tables the busy test reads, the
// two flags and a settable broadcast deadline.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/json.h"
#include "shared/updates/update_manager.h"

namespace zivora::testing {

class TestOwner : public updates::UpdateOwner {
 public:
  explicit TestOwner(const std::filesystem::path& folder);

  std::shared_ptr<const json::Value> config() const override;
  void save_config(const std::function<void(json::Value&)>& change) override;
  platform::RecursiveMutex& owner_lock() override { return lock_; }
  bool owner_stopping() const override { return stopping; }
  std::atomic<bool>& installation_pending() override { return pending; }
  sqlite::Connection connect() const override;
  double broadcast_until() const override { return broadcast; }

  // A recording session or a clip export in that status.
  void set_session(const std::string& status);
  void set_clip(const std::string& status);

  std::filesystem::path updates() const { return folder_ / "updates"; }

  std::atomic<bool> stopping{false};
  std::atomic<bool> pending{false};
  std::atomic<double> broadcast{0};

 private:
  std::filesystem::path folder_;
  platform::RecursiveMutex lock_;
  mutable std::mutex config_mutex_;
  std::shared_ptr<const json::Value> config_;
};

// Reads a whole file.
std::string file_text(const std::filesystem::path& path);

}  // namespace zivora::testing
