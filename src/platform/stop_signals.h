#pragma once
// The console interrupt and the operating system's termination request,
// received as a call on one thread rather than as an asynchronous signal.
#include <atomic>
#include <functional>
#include <thread>

namespace zivora::platform {

class StopSignals {
 public:
  // Blocks the stop signals (SIGINT, SIGTERM) in the calling thread and so in
  // every thread it starts from now on; child processes start with them
  // unblocked. Construct it before any thread is started, or a signal may
  // land on a thread that still takes it the default way.
  StopSignals();
  // Ends the watch. The signals stay blocked: a late one while the process
  // ends must not turn an orderly end into a killed one.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on, calls `on_stop` on a watcher thread for each stop signal,
  // including one that arrived since construction, after a line on standard
  // output that names the signal and the process that sent it.
  void watch(std::function<void()> on_stop);
  // Ends the watch, waiting for a call in progress; later signals stay
  // pending and unanswered. Call it before what `on_stop` uses goes away.
  void unwatch();

 private:
  std::atomic<bool> ending_{false};
  std::thread watcher_;
};

}  // namespace zivora::platform
