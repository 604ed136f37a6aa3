#pragma once
// The service "support-watch": the table PC's background worker for the
// support outbox, the fourth child of the desktop host. It never talks to
// the table server: every 5 s it reads the performance snapshot the table
// leaves in the support folder, prepares an automatic report for a recent
// critical event or a snapshot that stopped being refreshed (consent mode
// "automatic" only), delivers authorized reports and follows their tickets
// when the build carries a support profile, and clears old reports.
//
// It holds `worker.lock` while it works. Without `--once` it never ends on
// its own, since every end would count toward the host's restart limit and
// a leftover stop file would stop the whole table: while `worker-stop`
// exists, another process holds the lock or the support folder cannot be
// made, it waits and tries again every 5 s; SIGTERM and SIGINT end it with
// status 0. With `--once` it makes one pass and ends, without a pass when
// the stop file exists, and fails when the lock is held.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "platform/mutex.h"
#include "shared/support/diagnostic_transport.h"
#include "shared/support/support_profile.h"

namespace zivora::support_watch {

inline constexpr const char* kWorkerLock = "worker.lock";
inline constexpr const char* kWorkerStop = "worker-stop";
inline constexpr const char* kSnapshotFile = "performance.protected";
inline constexpr std::uintmax_t kSnapshotLimit = 2097152;

// The performance snapshot sealed in `directory`/performance.protected, or
// none when that is missing, a link, not a regular file or above 2 MiB.
// Reading, parsing and opening failures are thrown as they are.
std::optional<json::Value> load_snapshot(const std::filesystem::path& directory,
                                         const identity::Protector& protector);

// What a test changes of the service; the defaults are the service's own.
struct WatchOptions {
  // The pause between passes, and between attempts while idle.
  std::chrono::duration<double> pause = std::chrono::seconds(5);
  // Opens the snapshot and seals the reports; empty: identity::protect.
  identity::Protector protector{};
  // Wall-clock Unix seconds and the monotonic clock, in seconds; empty:
  // the system's.
  std::function<double()> clock{};
  std::function<double()> monotonic{};
  // Where reports go; empty: the build's profile, none in the delivered
  // program.
  std::optional<std::optional<support::SupportProfile>> profile{};
  support::TransportTimeouts timeouts{};
};

class SupportWatch {
 public:
  // `config` as program::load_config returns it (`dataDir` absolute).
  explicit SupportWatch(json::Value config, WatchOptions options = {});
  SupportWatch(const SupportWatch&) = delete;
  SupportWatch& operator=(const SupportWatch&) = delete;

  // One pass. A failure inside it only postpones the next network step
  // (10 s, doubling up to 900 s).
  void pass();
  // `--once`: makes the support folder, takes the lock (IdentityError when
  // another process holds it), runs one pass unless the stop file exists.
  void once();
  // Passes every `pause` until stop(); idles while the stop file exists,
  // the lock is held elsewhere or the support folder cannot be made.
  void run();
  // From a stop signal's thread: the pass under way ends, then run() or
  // once() returns.
  void stop() EXCLUDES(mutex_);
  bool stopping() const EXCLUDES(mutex_);

  const std::filesystem::path& directory() const { return directory_; }
  // Monotonic time before which no network step is made, and the current
  // back-off in seconds.
  double next_network() const { return next_network_; }
  double backoff() const { return backoff_; }

 private:
  void step();
  // Takes the lock and passes until stop() or the stop file.
  void work();
  bool stop_requested() const;
  // Waits `pause`, or less once stop() was called.
  void wait() EXCLUDES(mutex_);
  double now() const;
  double monotonic() const;

  const json::Value config_;
  const std::filesystem::path data_;
  const std::filesystem::path directory_;
  WatchOptions options_;
  std::optional<support::SupportProfile> profile_;
  // Until the service has run 60 s an old snapshot is the table's last
  // before this start, not a sign that the table stopped.
  const double started_;
  double next_network_ = 0;
  double backoff_ = 5;

  mutable platform::Mutex mutex_;
  platform::ConditionVariable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// The service's entry: `--config` (else the default configuration) and
// `--once` from the process command line.
void main();

}  // namespace zivora::support_watch
