#pragma once
// The replay service that a table server without a supervisor above it
// starts as its child. A thread of its own reaps the service when it ends
// and starts it again, as the host does for its children, until it ends a
// fourth time within a minute: that is logged, and the table serves on
// without replays.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zivora::table_server {

class ReplayChild {
 public:
  // Starts the service; throws OsError when it cannot be started.
  ReplayChild(std::vector<std::string> argv, platform::SpawnOptions options);
  // Stops it as stop() does, with a short wait.
  ~ReplayChild();
  ReplayChild(const ReplayChild&) = delete;
  ReplayChild& operator=(const ReplayChild&) = delete;

  // Ends the watch, so that nothing starts the service again, then the
  // service: the terminate signal, up to `wait` for it to end its encoders,
  // then a kill. A second call does nothing.
  void stop(std::chrono::milliseconds wait);

 private:
  void watch();

  const std::vector<std::string> argv_;
  const platform::SpawnOptions options_;
  // The watch thread's alone while it runs; stop() takes it back after the
  // join.
  platform::Process process_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace zivora::table_server
