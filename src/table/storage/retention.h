#pragma once
// How long recordings stay on the table's disk. The administrator's policy
// is stored only against a fresh, confirmed preview of what it deletes; an
// expiry sweep, at most once a minute on a worker thread, then marks expired
// sessions, queues their files and deletes them one by one, each only
// through a path confined to the media roots and the data folder and
// reached through no link or mount point. The component also tells how
// retention stands and suggests a period from the drive's free space and
// the bit rate of recent recordings.
//
// Plain refusals of confinement are InvalidValue (a path of no known kind)
// or OsError (a drive that is absent); refusals that reach a user are
// ApiError.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/volumes.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::storage {

inline constexpr std::int64_t DAY = 86400;

// Stored time text (ISO-8601, "Z" or an offset; local time without one) to
// Unix seconds; nothing for anything else. Never throws.
std::optional<double> stamp(const json::Value& value);

class Retention {
 public:
  struct Options {
    // Seconds on the monotonic clock, for the schedule; empty: the system's.
    std::function<double()> monotonic;
    // Unix seconds, for previews, candidates and records; empty: the system's.
    std::function<double()> wall;
    // Size and free space of the media root's volume; empty: the volume's own.
    std::function<platform::VolumeSpace(const std::filesystem::path&)> volume;
    // Starts the sweep worker's thread; empty: a std::thread. Throws as the
    // thread's start does (std::system_error).
    std::function<std::thread(std::function<void()>)> start_worker;
  };

  static constexpr std::size_t kMaxFiles = 400;

  // Creates the six retention tables (the legal holds among them).
  explicit Retention(store::StoreCore& store, Options options = {});
  // Waits for a running sweep, which leaves its deletions once the Store's
  // `stopping` is set.
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // --- policy and candidates ------------------------------------------------
  // The stored policy as stored, or a new default record.
  json::Value policy() const;
  // {enabled, days, dailyHours} of a policy request; ApiError 422.
  json::Value validate(const json::Value& body) const;
  // Sessions whose period is over, oldest first: [{id, created, closed, status}];
  // one whose drive is not there waits for it. Reads the drives, so never
  // under the Store's lock.
  std::vector<json::Value> candidates(std::int64_t days, std::optional<double> clock = {}) const;

  // --- previewed confirmation -------------------------------------------------
  std::string fingerprint(const json::Value& settings, const std::vector<json::Value>& rows) const;
  json::Value preview(const json::Value& body);
  json::Value save(const json::Value& body);

  // --- deletion targets ---------------------------------------------------
  // The relative paths that expiring the session deletes, sorted. OsError
  // "La unidad de videos no está disponible" when its media root is absent.
  std::vector<std::string> targets(const std::string& sid) const;
  // The absolute path of a queued relative path, once proven to be a file of
  // a known kind inside its base folder, reached through no link.
  std::filesystem::path safe_path(const std::string& relative) const;

  // --- sweep --------------------------------------------------------------
  // The schedule, on the monitor thread: starts a sweep worker when due.
  // Throws when the worker's thread cannot start; the next time due tries
  // again.
  void tick();
  // One sweep: {files, bytes, errors}.
  json::Value sweep(std::size_t max_files = kMaxFiles);

  // --- status -------------------------------------------------------------
  json::Value recommendation(std::int64_t hours = 12) const;
  // {policy, recommendation, lastCleanup, pending}; `hours` null: the
  // policy's. ApiError 422 for hours that are not an integer from 1 to 24.
  json::Value status(const json::Value& hours = nullptr) const;

  store::StoreCore& store;

  // The schedule's next sweep, read and set by a test.
  double next_run_for_test() const { return next_run_; }
  void set_next_run_for_test(double at) { next_run_ = at; }

 private:
  struct Preview {
    double expires;
    std::int64_t revision;
    std::string fingerprint;
  };
  struct Confined {
    std::filesystem::path base;
    std::vector<std::string> components;
  };

  double now() const;
  double monotonic() const;
  Confined confine(const std::string& relative) const;
  void mark(const std::string& sid);
  // The expired session's files, listed on its drive (targets), queued for
  // deletion unless its purge is no longer pending.
  void queue(const std::string& sid, const std::vector<std::string>& paths);
  // The sessions past `days` before their drives are asked.
  std::vector<json::Value> timely(std::int64_t days, std::optional<double> clock) const;
  // The media roots of those sessions that are there now, each read on its
  // drive within the drive's patience (one that does not answer waits as
  // one gone does); never under the Store's lock.
  std::set<std::string> present_roots(std::int64_t days, std::optional<double> clock = {}) const;
  // Those sessions whose root is among `present_roots`, as one step under
  // the Store's lock, which reads no drive.
  std::vector<json::Value> candidates(std::int64_t days, const std::set<std::string>& present_roots,
                                      std::optional<double> clock = {}) const;
  json::Value config() const;

  Options options_;
  // The earliest monotonic time of the next sweep. Written by the monitor
  // thread and, to 0, by a policy save.
  std::atomic<double> next_run_;
  // Guards previews_ only; taken after the Store's lock, never before it.
  mutable platform::Mutex lock_;
  std::map<std::string, Preview> previews_ GUARDED_BY(lock_);

  // The last worker started; only the monitor thread starts one, and the
  // destructor joins it.
  std::thread worker_;
  std::atomic<bool> worker_running_{false};
};

}  // namespace zivora::storage
