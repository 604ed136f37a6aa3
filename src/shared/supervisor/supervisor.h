#pragma once
// The sidecar's sampler and health probe. They watch the table from outside
// and never act on it: the probe asks the table server's health route on
// loopback about every 10 s; the supervisor builds one row per tick (system
// figures, free space, the watched processes by role, the published signals,
// the probe's latest answer and the suspicions) and journals it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/mutex.h"
#include "shared/supervisor/evidence.h"

namespace zivora::supervisor {

inline constexpr const char* kInvalidPort = "Invalid local port";
inline constexpr const char* kInvalidRoles = "Invalid explicit process list";
inline constexpr const char* kPersistenceUnavailable = "diagnostic_persistence_unavailable";

class HealthProbe {
 public:
  // InvalidValue(kInvalidPort) unless `port` is an integer from 1 to 65535
  // (a boolean is none). Sends nothing yet.
  HealthProbe(const json::Value& port, std::string token);
  // Closes.
  ~HealthProbe();
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  // One poll of GET /api/v1/health with only the administrator credential:
  // true for 200 with a body of at most 4096 bytes that is an object whose
  // "status" is "ok"; null for any other answer; false when nothing usable
  // came (connection, time-out, protocol, a body that is not JSON).
  void once();
  // The polling thread: a poll at once, then one after each wait of 10 s.
  void start();
  // Stops the thread, which ends after the poll under way (bounded by its
  // limits), and joins it.
  void close() EXCLUDES(stop_mutex_);

  // The latest result (true, false or null) and the monotonic time of the
  // end of its poll; nothing before the first poll.
  json::Value value() const;
  std::optional<double> at() const;

 private:
  const std::uint16_t port_;
  const std::string token_;
  // -1 null, 0 false, 1 true. Written by the polling thread, then at_.
  std::atomic<int> value_{-1};
  std::atomic<double> at_{0};

  platform::Mutex stop_mutex_;
  platform::ConditionVariable stop_wake_;
  bool stop_ GUARDED_BY(stop_mutex_) = false;
  std::thread thread_;
};

struct SupervisorOptions {
  // Wall clock in Unix seconds; empty: the system time.
  std::function<double()> clock{};
  // Monotonic seconds, the probe's clock; empty: monotonic_now.
  std::function<double()> monotonic{};
  // The figures of platform/resource_samples.h; empty: those.
  std::function<json::Value()> sample{};
  std::function<std::optional<json::Value>(int pid)> process_sample{};
};

class Supervisor {
 public:
  // `roles`: role name to process id (null for none). InvalidValue
  // (kInvalidRoles) for more than 8 entries, a name other than
  // "application", "capture", "recorder", "replay", "gateway", "interface"
  // and "self", or an id that is not an integer of at least 1.
  Supervisor(Evidence& evidence, const json::Value& roles, const HealthProbe* health = nullptr,
             SupervisorOptions options = {});

  // Builds, keeps and journals one row and returns it. A failed journal
  // append sets last_error; other failures reach the caller.
  json::Value tick();

  const std::optional<std::string>& last_error() const { return last_error_; }
  const json::Value& roles() const { return roles_; }
  const std::deque<json::Value>& history() const { return history_; }

 private:
  double clock() const;
  double monotonic() const;

  Evidence& evidence_;
  json::Value roles_;
  const HealthProbe* health_;
  SupervisorOptions options_;
  std::deque<json::Value> history_;
  json::Value previous_;  // the last "cpuTimes" pair, null at first
  std::optional<std::string> last_error_;
};

// The end of a sidecar's run: closes the journal run, dropping a failure to
// persist (the run then stays unclosed on disk), then passes on `failure`,
// the error that ended the passes, if any.
void end_run(Evidence& evidence, const std::exception_ptr& failure);

// The pace of the sidecar's passes: each begins 2 s after the previous one
// began, and a pass that took 1.95 s or more is followed by 0.05 s.
class PassPacer {
 public:
  void begin();
  // The pause after the pass; ends early once interrupted.
  void pause() EXCLUDES(mutex_);
  // From a stop signal's thread.
  void interrupt() EXCLUDES(mutex_);
  bool interrupted() const EXCLUDES(mutex_);

 private:
  double started_ = 0;  // monotonic, the current pass's start
  mutable platform::Mutex mutex_;
  platform::ConditionVariable wake_;
  bool interrupted_ GUARDED_BY(mutex_) = false;
};

// The standalone sampler command "zivora-supervisor": `--config FILE`
// (required; {"rurConfig", "evidenceDirectory", "roles"}) and `--samples N`
// (0 or absent: until interrupted). SIGINT and SIGTERM end the loop and the
// end steps run. Returns the exit status.
int command_main(const std::vector<std::string>& arguments);

}  // namespace zivora::supervisor
