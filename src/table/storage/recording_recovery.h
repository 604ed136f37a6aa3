#pragma once
// Automatic resumption of interrupted recordings. A session that the
// monitor interrupted for a stall gets up to three attempts to resume in a
// new recording run, spaced further apart each time, after which it waits
// for a person's review. One interrupted because its media volume had too
// little space or could not be reached, or whose drive goes before an
// attempt is due, waits for the volume instead: the volume is looked at in
// every pass, and the recording resumes within a pass of its drive and its
// room coming back. While it waits, the session's error says what it waits
// for, and one event marks each change of cause. Records live in memory
// only: after a restart only the waits for a volume are taken up again,
// from the sessions' causes, and no series of attempts. The records are
// kept under the Store's lock: each call takes it, so that the monitor's
// pass and a request see one state; a pass works on each record without
// it, since the drive it reads may hang and a resume takes it itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"
#include "table/store/store_core.h"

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

  // How far above the free-space floor the volume must be before a wait
  // for it ends: a fraction of the floor, so that a volume that sits at the
  // floor does not stop and start the recorder in every pass.
  static constexpr std::uintmax_t kVolumeHeadroomDivisor = 8;

  struct Record {
    int attempts = 0;
    double nextAt = 0;
    std::optional<double> stableSince;
    bool paused = false;
    // Waits for the media volume rather than counting attempts.
    bool awaitsVolume = false;
    // Why the wait goes on, as the session and its events were last told:
    // the drive missing, too little space, or the error of a resume that
    // failed with the volume back.
    std::string cause;
  };

  // An empty clock means the system's monotonic clock.
  explicit RecordingRecovery(store::StoreCore& store, Clock clock = {});

  // Starts a series for the session unless one is pending already.
  void schedule(const std::string& sid);
  // Makes the session wait for its media volume, in place of anything
  // pending for it; its error says what for.
  void await_volume(const std::string& sid);
  // After a restart: every session left interrupted for its volume (too
  // little space, the drive gone) waits for it again. It holds the table
  // until it goes on or is closed.
  void take_up_volume_waits();
  // One pass: ends finished series, makes due attempts, pauses exhausted
  // ones, resumes the sessions whose volume has room again.
  void tick();

  // A copy: the record may change once the lock is let go.
  std::optional<Record> find(const std::string& sid) const;
  // How many series are pending.
  std::size_t pending_for_test() const;

 private:
  Record* pending(const std::string& sid) REQUIRES(store_.owner_lock());
  void remove(const std::string& sid) REQUIRES(store_.owner_lock());
  // One record's step, on a copy and without the Store's lock: its drive
  // may hang, and a resume takes the lock itself. True when the record is
  // done with.
  bool step(const std::string& sid, Record& record, const std::string& status)
      EXCLUDES(store_.owner_lock());
  // The attempt of a series whose step is due.
  void attempt(const std::string& sid, Record& record, double now);
  // A session waiting for its volume: resumed once it has room again; true
  // once it has been.
  bool resume_on_volume(const std::string& sid, Record& record, double now);
  // What the volume still lacks: its drive (kDriveMissing), a drive that
  // answers (kDriveNotAnswering), room above the floor (kDiskLow), or
  // nothing.
  const char* volume_lack(const std::string& sid) const;
  static bool waits_for_drive(const char* lack);
  // Tells the session and its events of a new cause of its wait; the same
  // cause again tells nothing.
  void note_cause(const std::string& sid, Record& record, const std::string& cause);

  store::StoreCore& store_;
  const Clock clock_;
  // Pending series in scheduling order.
  std::vector<std::pair<std::string, Record>> pending_ GUARDED_BY(store_.owner_lock());
};

}  // namespace zivora::storage
