/*
 * Samples the load of the machine, its camera capture and its recorders on a background thread,
 * and keeps the recent samples and events in memory. Each pass of `sample` reads the figures,
 * turns CPU counters into percentages against the previous pass, adds the latest browser heartbeat
 * and records events for limits that were passed. From time to time `persist` writes a protected
 * copy of `snapshot` to disk. `lock_` guards samples, events and heartbeat, `sampling_` lets one
 * pass run at a time, and `stop_mutex_` and `finished_mutex_` serve only the thread's start and
 * end. Where `sampling_` and `lock_` are both needed, `sampling_` is taken first.
 */
#include "table/perf/performance_monitor.h"

#include <pthread.h>
#include <sys/utsname.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/utf8.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/installation_identity.h"
#include "platform/errors.h"
#include "platform/resource_samples.h"
#include "table/capture/camera_process.h"
#include "table/capture/capture.h"
#include "table/store/store_core.h"

namespace zivora::perf {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxCodeLength = 80;
// Caps the recorder rows of a sample; `recordingProcesses` still reports the full count.
constexpr std::size_t kMaxRecorderRows = 6;
// An event with the same code as the newest one is dropped within this time, so a lasting fault
// adds one entry per window and not one per sample.
constexpr auto kRepeatWindow = 30s;
constexpr auto kCloseWait = 3s;
// This and the next three are in seconds, compared with differences of the monotonic clock.
constexpr double kCameraSilenceLimit = 15;
constexpr double kHeartbeatLimit = 30;
constexpr double kServerTickLimit = 20;
constexpr double kFlushPeriod = 10;
constexpr double kHeartbeatMaximum = 1e12;
// Linux keeps 15 bytes of a thread's name.
constexpr const char* kThreadName = "zivora-diagnost";
constexpr const char* kNumericFields[] = {"currentTime",   "readyState",  "networkState",
                                          "droppedFrames", "totalFrames", "eventLoopDelayMs",
                                          "videoWidth",    "videoHeight"};
constexpr const char* kFlagFields[] = {"paused", "seeking", "hidden", "expectPlayback"};
// The sealed snapshot: insertion order, every non-ASCII character escaped.
constexpr json::WriteForm kSealedForm{false, true, ", ", ": "};

// Converts to fractional seconds as a `double`, so intervals below one second are not cut to zero.
double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }
double seconds(Clock::time_point time) { return seconds(time.time_since_epoch()); }

// Keeps two decimals: 12.344 becomes 1234.4, rounds to 1234 and ends as 12.34.
double rounded(double value) { return std::round(value * 100) / 100; }
// The clamp absorbs counters that step back or run slightly ahead of the clock, which would give
// figures below 0 or above 100.
double percent(double value) { return rounded(std::clamp(value, 0.0, 100.0)); }

// Accepts letters and digits of any script plus underscores, up to 80 code points. At least one
// letter or digit is required, so "" and "___" are refused.
bool valid_code(std::string_view code) {
  const auto points = code_points(code);
  if (!points || points->size() > kMaxCodeLength) return false;
  bool any = false;
  for (const char32_t point : *points) {
    if (point == U'_') continue;
    if (!u_isalnum(static_cast<UChar32>(point))) return false;
    any = true;
  }
  return any;
}

// Empty when the system gives no count. `process_rows` then divides by 1, while `snapshot` reports
// null.
std::optional<long> logical_cpus() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return count;
}

// The first "model name" of /proc/cpuinfo, else the machine's architecture.
std::string processor_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) break;
    const auto points = code_points(std::string_view(line).substr(colon + 1));
    if (points) return to_utf8(trim_unicode_space(*points));
    // A name that cannot be decoded ends the search, and the architecture from `uname` is used
    // instead.
    break;
  }
  utsname names{};
  if (::uname(&names) == 0) return names.machine;
  return {};
}

// A heartbeat number: an integer or a real, never a boolean, within range.
bool acceptable_number(const json::Value& value) {
  // The finite test keeps out NaN and infinity, which JSON has no way to write.
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && number >= 0 && number <= kHeartbeatMaximum;
}

// The free space of the table's data drive, null when it cannot be read.
json::Value free_space(store::StoreCore& store) {
  try {
    return store.free_bytes(store.data);
  } catch (const std::exception&) {
    // An unreadable drive is shown as unknown free space.
    return nullptr;
  }
}

// The processes whose figures a sample shows: this program, the camera
// process it holds and the first recorders.
std::vector<std::pair<const char*, int>> watched_processes(const CaptureFigures& capture,
                                                           const std::vector<int>& recorder_pids) {
  std::vector<std::pair<const char*, int>> watched{{"application", static_cast<int>(::getpid())}};
  if (capture.holds_process) watched.emplace_back("capture", capture.pid);
  for (std::size_t i = 0; i < recorder_pids.size() && i < kMaxRecorderRows; ++i) {
    watched.emplace_back("recorder", recorder_pids[i]);
  }
  return watched;
}

}  // namespace

// Without a capture every figure keeps its default. The pid, running state and last frame are
// copied only while a process is held, so a stale pid is never sampled.
CaptureFigures capture_figures(capture::Capture* held) {
  CaptureFigures figures;
  if (!held) return figures;
  const capture::Capture::Figures capture = held->figures();
  figures.subscribers = capture.readers;
  if (capture.holds_process) {
    figures.holds_process = true;
    figures.pid = capture.pid;
    figures.running = capture.running;
    figures.last_frame = capture.last_frame;
  }
  return figures;
}

PerformanceMonitor::PerformanceMonitor(store::StoreCore& store, capture::Capture* capture,
                                       MonitorOptions options)
    : store(store),
      watched_capture(capture),
      options_(std::move(options)),
      capacity_(
          std::max<std::size_t>(1, static_cast<std::size_t>(kWindowSeconds / options_.interval))) {
  // Starting from now gives the supervisor the full 20 seconds for its first tick, before a sample
  // can call it unresponsive.
  last_server_tick_ = now();
}

PerformanceMonitor::~PerformanceMonitor() {
  close();
  // A pass that outlasted close's wait still ends: every wait in it is
  // bounded. The loop needs stop_mutex_ to see the stop, so no join under it.
  std::thread sampler;
  {
    platform::LockGuard guard(stop_mutex_);
    sampler = std::move(thread_);
  }
  if (sampler.joinable()) sampler.join();
}

Clock::time_point PerformanceMonitor::now() const {
  // The option allows another monotonic clock to drive ages and periods. The `at` stamps of
  // samples and events come from `unix_now` and do not follow it.
  return options_.clock ? options_.clock() : Clock::now();
}

// Runs once: `started_` is not cleared by `close`, so a later call does nothing. The new thread
// first needs `stop_mutex_`, held here until the return, so it cannot sample or end before it has
// its name.
void PerformanceMonitor::start() {
  platform::LockGuard guard(stop_mutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    run();
    {
      platform::LockGuard finished(finished_mutex_);
      // `std::thread::join` has no time limit, so this flag and its condition are what let `close`
      // wait for a bounded time.
      finished_ = true;
    }
    finished_wake_.notify_all();
  });
  // Named before start returns, so that its `comm` is there from the outset.
  ::pthread_setname_np(thread_.native_handle(), kThreadName);
}

void PerformanceMonitor::run() {
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.interval));
  platform::UniqueLock guard(stop_mutex_);
  while (!stop_) {
    // The mutex is free during a pass, so `close` can set `stop_` without waiting for slow reads.
    guard.unlock();
    try {
      sample();
    } catch (...) {
      // A failed pass leaves a warning and the loop goes on. An exception leaving the thread's
      // function would end the whole program.
      record("performance_sample_unavailable", "warning");
    }
    guard.lock();
    // The predicate handles spurious wake-ups and a stop set during the pass: in the latter case
    // the wait returns at once and does not sleep out the period.
    stop_wake_.wait_for(guard, period, [this]() REQUIRES(stop_mutex_) { return stop_; });
  }
}

// Asks the thread to stop and waits up to three seconds. If the pass takes longer, the thread
// stays joinable and the destructor joins it. Repeated calls are fine, since the final join
// happens only while `thread_` is joinable.
void PerformanceMonitor::close() {
  std::thread::id sampler;
  {
    platform::LockGuard guard(stop_mutex_);
    stop_ = true;
    sampler = thread_.get_id();
  }
  stop_wake_.notify_all();
  // Nothing was started, or the sampler itself is calling; a thread that joined itself would
  // deadlock.
  if (sampler == std::thread::id() || sampler == std::this_thread::get_id()) return;
  platform::UniqueLock finished(finished_mutex_);
  if (!finished_wake_.wait_for(finished, kCloseWait,
                               [this]() REQUIRES(finished_mutex_) { return finished_; }))
    return;
  finished.unlock();
  // Joining under `stop_mutex_` is possible here because `finished_` shows that `run` has returned
  // and no longer needs it. The mutex also lets only one of two concurrent callers join.
  platform::LockGuard guard(stop_mutex_);
  if (thread_.joinable()) thread_.join();
}

// The entry for outside callers: a malformed code is dropped without an error. The monitor's own
// codes are fixed texts and go straight to `record`.
void PerformanceMonitor::event(std::string_view code, std::string_view severity) {
  if (!valid_code(code)) return;
  record(code, severity);
}

// Takes `lock_`, so code that already holds it must call `record_held`; `keep_sample` does.
void PerformanceMonitor::record(std::string_view code, std::string_view severity) {
  platform::LockGuard guard(lock_);
  record_held(code, severity);
}

void PerformanceMonitor::record_held(std::string_view code, std::string_view severity) {
  const Clock::time_point monotonic = now();
  // Only the newest event is compared. Codes A, B, A within a second are kept as three entries. A
  // dropped repeat does not renew the window: after an event at 0 s, repeats at 10 s and 20 s
  // vanish and one at 30 s is kept.
  if (!events_.empty() && events_.back().second["code"] == code &&
      monotonic - events_.back().first < kRepeatWindow) {
    return;
  }
  json::Value record = json::Value::object();
  record["at"] = unix_now();
  record["code"] = std::string(code);
  record["severity"] = std::string(severity);
  events_.emplace_back(monotonic, std::move(record));
  if (events_.size() > kEventCapacity) events_.pop_front();
}

// Copies known fields of the right kind and ignores the rest, so a page cannot fill the samples
// with data of its own. Each heartbeat replaces the previous one whole. A body that is not an
// object still counts as a sign of life, with no fields.
json::Value PerformanceMonitor::heartbeat(const json::Value& body) {
  json::Value accepted = json::Value::object();
  if (body.is_object()) {
    for (const char* key : kNumericFields) {
      const auto found = body.find(key);
      if (found != body.end() && acceptable_number(*found)) accepted[key] = *found;
    }
    for (const char* key : kFlagFields) {
      const auto found = body.find(key);
      if (found != body.end() && found->is_boolean()) accepted[key] = *found;
    }
  }
  const Clock::time_point received = now();
  accepted["received"] = seconds(received);
  {
    platform::LockGuard guard(lock_);
    browser_ = std::move(accepted);
    browser_received_ = received;
  }
  return {{"received", true}};
}

void PerformanceMonitor::sample() {
  // Held for the whole pass, because `previous_`, `process_previous_` and `last_flush_` are used
  // without `lock_`.
  platform::LockGuard passes(sampling_);
  const Clock::time_point at = now();

  json::Value memory = (options_.system_sample ? options_.system_sample
                                               : [] { return platform::system_sample(); })();
  // Has to run before `memory` is moved into the row, as it also takes the raw counters out of it.
  const json::Value cpu = system_cpu(memory);
  const json::Value free = free_space(store);
  const CaptureFigures capture = capture_figures(watched_capture);
  const store::StoreCore::RecorderFigures recorders = store.recorder_figures();

  json::Value row = json::Value::object();
  row["at"] = unix_now();
  row["cpuPercent"] = cpu;
  row["freeBytes"] = free;
  row["memory"] = std::move(memory);
  row["captureRunning"] = capture.running;
  row["captureSubscribers"] = capture.subscribers;
  row["recordingProcesses"] = recorders.count;
  row["processes"] = process_rows(at, watched_processes(capture, recorders.pids));
  row["captureSilenceSeconds"] = capture_silence(at, capture);
  keep_sample(std::move(row), at);

  if (seconds(at - last_server_tick_.load()) > kServerTickLimit) {
    record("recorder_supervisor_unresponsive", "critical");
  }
  if (seconds(at - last_flush_) >= kFlushPeriod) {
    // Set before the write, so a failing disk is tried again after a full period and not on each
    // sample.
    last_flush_ = at;
    persist();
  }
}

// Expects `cpuTimes` as a pair of running totals, idle and overall, and compares it with the last
// pair. If idle grows by 60 while the total grows by 240, the load is 100 * (1 - 60 / 240) = 75.
// The first pass has nothing to compare with and gives null.
json::Value PerformanceMonitor::system_cpu(json::Value& memory) {
  json::Value times = nullptr;
  if (const auto found = memory.find("cpuTimes"); found != memory.end()) {
    times = *found;
    memory.erase(found);
  }
  json::Value cpu = nullptr;
  if (times.is_array() && times.size() == 2) {
    if (previous_.is_array()) {
      const double idle = times[0].get<double>() - previous_[0].get<double>();
      const double total = times[1].get<double>() - previous_[1].get<double>();
      // Unchanged or reset counters give null, which also avoids dividing by zero.
      if (total > 0) cpu = percent(100 * (1 - idle / total));
    }
    // Replaced only by a usable pair, so after a failed reading the next figure covers the longer
    // gap.
    previous_ = times;
  }
  return cpu;
}

// The share is of the whole machine, not of one core: 2 CPU seconds used in 4 seconds on 4
// processors give 100 * 2 / 4 / 4 = 12.5. A process seen for the first time gets a row without
// `cpuPercent`.
json::Value PerformanceMonitor::process_rows(Clock::time_point at,
                                             const WatchedProcesses& watched) {
  const double cpus = static_cast<double>(logical_cpus().value_or(1));
  json::Value processes = json::Value::array();
  std::map<int, std::pair<Clock::time_point, double>> readings;
  for (const auto& [role, pid] : watched) {
    std::optional<json::Value> figures;
    try {
      figures =
          options_.process_sample ? options_.process_sample(pid) : platform::process_sample(pid);
    } catch (const std::exception&) {
      // A process whose figures cannot be read has no row.
    }
    if (!figures || !figures->is_object() || figures->empty()) continue;
    const json::Value used = figures->value("cpuSeconds", json::Value());
    figures->erase("cpuSeconds");
    if (used.is_number()) {
      const double seconds_used = used.get<double>();
      const auto earlier = process_previous_.find(pid);
      // The time must have moved on, or the division below would be by zero.
      if (earlier != process_previous_.end() && at > earlier->second.first) {
        (*figures)["cpuPercent"] = percent(100 * (seconds_used - earlier->second.second) /
                                           seconds(at - earlier->second.first) / cpus);
      }
      readings[pid] = {at, seconds_used};
    }
    (*figures)["role"] = role;
    processes.push_back(std::move(*figures));
  }
  // A process still listed keeps its old reading when this one failed.
  for (auto& [pid, reading] : process_previous_) {
    const bool listed = std::any_of(watched.begin(), watched.end(),
                                    [pid = pid](const auto& item) { return item.second == pid; });
    // `try_emplace` leaves a reading from this pass in place and only fills the gap of a failed
    // one.
    if (listed) readings.try_emplace(pid, reading);
  }
  // Processes no longer watched drop out here, so the map does not grow as recorders come and go.
  process_previous_ = std::move(readings);
  return processes;
}

json::Value PerformanceMonitor::capture_silence(Clock::time_point at,
                                                const CaptureFigures& capture) {
  // Null while no process is held or before its first frame, so a camera that is still starting
  // raises no alarm.
  if (!capture.holds_process || capture.last_frame == Clock::time_point{}) return nullptr;
  // `at` was taken at the start of the pass and a frame may have arrived since, which would make
  // the difference negative.
  const double silence = std::max(0.0, seconds(at - capture.last_frame));
  if (silence > kCameraSilenceLimit) record("capture_no_bytes", "critical");
  return rounded(silence);
}

void PerformanceMonitor::keep_sample(json::Value row, Clock::time_point at) {
  platform::LockGuard guard(lock_);
  if (browser_received_) {
    const double age = std::max(0.0, seconds(at - *browser_received_));
    // A copy, so the age belongs to this sample and is not written into the stored heartbeat.
    json::Value browser = browser_;
    browser["heartbeatAgeSeconds"] = rounded(age);
    // A hidden page is exempt from the warning. Before the first heartbeat this block is skipped,
    // so a table whose page was never opened gives no warning either.
    if (age > kHeartbeatLimit && browser.value("hidden", json::Value(false)) != true) {
      record_held("browser_heartbeat_missing", "warning");
    }
    row["browser"] = std::move(browser);
  }
  samples_.push_back(std::move(row));
  if (samples_.size() > capacity_) samples_.pop_front();
}

void PerformanceMonitor::persist() {
  try {
    // `snapshot` takes and releases `lock_` itself. Protecting and writing the copy happen without
    // it, so heartbeats and events do not wait for the disk.
    json::Value document = snapshot();
    const std::string& id = store.installation_identity
                                ? store.installation_identity->installation_id()
                                : std::string();
    // An absent identity becomes null in the document, not an empty text.
    document["installationId"] = id.empty() ? json::Value() : json::Value(id);
    const auto config = store.config();
    const auto table = config->find("tableId");
    document["tableId"] = table == config->end() ? json::Value() : *table;
    document["collectedAt"] = unix_now();
    const std::string text = json::write(document, kSealedForm);
    const std::string sealed =
        options_.protector ? options_.protector(text, false) : identity::protect(text);
    identity::atomic_json(store.data / "support" / "performance.protected",
                          {{"encrypted", sealed}});
  } catch (const OsError&) {
    record("performance_persistence_unavailable", "warning");
  } catch (const std::system_error&) {
    record("performance_persistence_unavailable", "warning");
  } catch (const InvalidValue&) {
    record("performance_persistence_unavailable", "warning");
  } catch (const TypeError&) {
    record("performance_persistence_unavailable", "warning");
  }
}

json::Value PerformanceMonitor::snapshot() const {
  // The processor's name and count are read before `lock_` is taken, so reading /proc does not
  // hold up the other users of the lock.
  const std::string processor = processor_name();
  const auto cpus = logical_cpus();
  json::Value document = json::Value::object();
  platform::LockGuard guard(lock_);
  // A whole number of seconds is written as an integer: 2, not 2.0.
  const double interval = options_.interval;
  // The upper limit keeps the cast to a 64-bit integer within range; larger values are written as
  // reals.
  document["intervalSeconds"] = interval == std::floor(interval) && interval < 1e15
                                    ? json::Value(static_cast<std::int64_t>(interval))
                                    : json::Value(interval);
  document["windowSeconds"] = static_cast<int>(kWindowSeconds);
  document["samples"] = json::Value::array();
  for (const json::Value& row : samples_) document["samples"].push_back(row);
  document["events"] = json::Value::array();
  for (const auto& entry : events_) document["events"].push_back(entry.second);
  document["processor"] = processor;
  document["logicalCPUs"] = cpus ? json::Value(*cpus) : json::Value();
  document["temperaturesAvailable"] = false;
  return document;
}

}  // namespace zivora::perf
