#pragma once
// The table server's own health recorder. One sampling thread takes a row of
// figures every `interval` (2 s): system CPU and memory, free space of the
// data folder's drive, the camera capture and the segment recorders, CPU,
// memory and I/O of the server, camera and recorder processes, how long the
// camera has been silent and how old the table page's playback heartbeat is.
// It keeps the rows of the last 300 s and the latest 80 health events, turns
// stale signals into events, and every 10 s seals a snapshot into
// "performance.protected" of the data folder's `support` folder for the
// support services.
//
// The rings hold numbers, flags, process ids, roles and event codes only.
// The monitor never waits on the Store's lock: what it reads of the Store
// comes from copies kept under locks that nobody holds across a wait.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::store {
class StoreCore;
}
namespace zivora::capture {
class Capture;
}

namespace zivora::perf {

using Clock = std::chrono::steady_clock;

inline constexpr double kWindowSeconds = 300;
inline constexpr std::size_t kEventCapacity = 80;

struct MonitorOptions {
  // Seconds between sampling passes (after the pass itself).
  double interval = 2;
  // The monotonic clock every age and period is measured on; empty:
  // Clock::now. The capture's `last_frame` and `last_server_tick` are
  // readings of the same clock.
  std::function<Clock::time_point()> clock{};
  // The figures of platform/resource_samples.h; empty: those.
  std::function<json::Value()> system_sample{};
  std::function<std::optional<json::Value>(int pid)> process_sample{};
  // Sealing of the persisted snapshot; empty: identity::protect.
  identity::Protector protector{};
};

// The camera capture as the health samplers see it, copied under the
// capture's lock, which is never held across a wait.
struct CaptureFigures {
  bool holds_process = false;  // the capture has a camera process
  bool running = false;        // that process has not exited
  int pid = -1;
  std::size_t subscribers = 0;
  Clock::time_point last_frame{};  // of the camera process held
};
// Nothing held without a capture.
CaptureFigures capture_figures(capture::Capture* capture);

class PerformanceMonitor {
 public:
  // Takes no sample until start.
  // `capture`, when there is one, outlives it.
  PerformanceMonitor(store::StoreCore& store, capture::Capture* capture,
                     MonitorOptions options = {});
  // Closes: the thread never outlives the Store it reads.
  ~PerformanceMonitor();
  PerformanceMonitor(const PerformanceMonitor&) = delete;
  PerformanceMonitor& operator=(const PerformanceMonitor&) = delete;

  // Starts the sampling thread ("zivora-diagnost") unless one was started
  // already; a monitor closed before it started gets a thread that ends at
  // once.
  void start() EXCLUDES(stop_mutex_);
  // The sampling loop: a pass, then a wait of `interval`, until closed. A
  // failed pass is recorded as "performance_sample_unavailable".
  void run() EXCLUDES(stop_mutex_);
  // One sampling pass; passes are serialized among themselves.
  void sample() EXCLUDES(sampling_);
  // Records a health event; a malformed code (anything but letters and
  // digits of any script once "_" is removed, or more than 80 characters)
  // or a repeat of the newest code within 30 s is dropped without notice.
  void event(std::string_view code, std::string_view severity = "info") EXCLUDES(lock_);
  // Keeps the accepted fields of the table page's playback heartbeat;
  // {"received": true} whatever the body holds.
  json::Value heartbeat(const json::Value& body) EXCLUDES(lock_);
  // {"intervalSeconds", "windowSeconds", "samples", "events", "processor",
  // "logicalCPUs", "temperaturesAvailable"}; writes nothing.
  json::Value snapshot() const EXCLUDES(lock_);
  // Stops the loop and, off the sampling thread, waits up to 3 s for it.
  void close() EXCLUDES(stop_mutex_, finished_mutex_);

  Clock::time_point now() const;

  store::StoreCore& store;
  // The camera capture whose figures each sample reads; null without one.
  capture::Capture* const watched_capture;
  // The Store's monitor loop passed at `at`.
  void note_server_tick(Clock::time_point at) { last_server_tick_ = at; }
  Clock::time_point last_server_tick_for_test() const { return last_server_tick_; }

 private:
  void record(std::string_view code, std::string_view severity) EXCLUDES(lock_);
  void record_held(std::string_view code, std::string_view severity) REQUIRES(lock_);
  // The steps of a sample.
  // The system's CPU use since the last pass, from the "cpuTimes" pair it
  // takes out of `memory`; null on the first pass or without the pair.
  json::Value system_cpu(json::Value& memory) REQUIRES(sampling_);
  // Each watched process (role, pid) whose figures can be read, with its
  // CPU use since its last reading.
  using WatchedProcesses = std::vector<std::pair<const char*, int>>;
  json::Value process_rows(Clock::time_point at, const WatchedProcesses& watched)
      REQUIRES(sampling_);
  // Seconds since the camera's last frame, null without a camera process;
  // a long silence is recorded as an event.
  json::Value capture_silence(Clock::time_point at, const CaptureFigures& capture);
  // Adds the browser's last heartbeat to `row` and keeps it in the window.
  void keep_sample(json::Value row, Clock::time_point at) EXCLUDES(lock_);
  void persist();

  const MonitorOptions options_;
  const std::size_t capacity_;
  // The latest pass of the Store's monitor loop; the construction time at
  // first.
  std::atomic<Clock::time_point> last_server_tick_;

  mutable platform::Mutex lock_;
  std::deque<json::Value> samples_ GUARDED_BY(lock_);
  // (monotonic, record)
  std::deque<std::pair<Clock::time_point, json::Value>> events_ GUARDED_BY(lock_);
  json::Value browser_ GUARDED_BY(lock_) = json::Value::object();
  std::optional<Clock::time_point> browser_received_ GUARDED_BY(lock_);

  // Serializes passes.
  platform::Mutex sampling_;
  json::Value previous_ GUARDED_BY(sampling_);  // the last CPU times pair, null at first
  std::map<int, std::pair<Clock::time_point, double>> process_previous_ GUARDED_BY(sampling_);
  Clock::time_point last_flush_ GUARDED_BY(sampling_) = {};  // the clock's zero at first

  platform::Mutex stop_mutex_;
  platform::ConditionVariable stop_wake_;
  bool stop_ GUARDED_BY(stop_mutex_) = false;
  bool started_ GUARDED_BY(stop_mutex_) = false;
  std::thread thread_ GUARDED_BY(stop_mutex_);
  platform::Mutex finished_mutex_;
  platform::ConditionVariable finished_wake_;
  bool finished_ GUARDED_BY(finished_mutex_) = false;
};

}  // namespace zivora::perf
