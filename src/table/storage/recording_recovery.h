#pragma once
// Bounded automatic reconnection of stalled recordings: a session that the
// monitor interrupted for a stall gets up to three attempts to resume in a
// new recording run, spaced further apart each time, after which it waits
// for a person's review. Records live in memory only, so nothing is pending
// after a restart.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zivora::store {
class StoreCore;
}

namespace zivora::storage {

class RecordingRecovery {
 public:
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;

  // Seconds from scheduling to the first attempt, from the first attempt to
  // the second, and from each later attempt to the next step.
  static constexpr std::array<double, 3> DELAYS{5, 15, 45};
  static constexpr int kMaxAttempts = 3;
  // Seconds of steady recording after which a series ends.
  static constexpr double kStableSeconds = 60;

  struct Record {
    int attempts = 0;
    double nextAt = 0;
    std::optional<double> stableSince;
    bool paused = false;
  };

  // An empty clock means the system's monotonic clock.
  explicit RecordingRecovery(store::StoreCore& store, Clock clock = {});

  // Starts a series for the session unless one is pending already.
  void schedule(const std::string& sid);
  // One pass: ends finished series, makes due attempts, pauses exhausted ones.
  void tick();

  const Record* find(const std::string& sid) const;

  store::StoreCore& store;
  Clock clock;
  // Pending series in scheduling order. Only the monitor thread touches
  // them (schedule under the Store's lock, tick without it), so no lock.
  std::vector<std::pair<std::string, Record>> pending;

 private:
  void remove(const std::string& sid);
};

}  // namespace zivora::storage
