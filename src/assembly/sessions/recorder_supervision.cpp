// The monitor loop: supervises every running recorder under the Store's
// lock, then gives the periodic components their tick, then pauses.
#include <exception>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/problem_log.h"
#include "platform/errors.h"
#include "platform/volumes.h"
#include "shared/media/recorded_parts.h"
#include "table/capture/capture.h"
#include "table/storage/retention.h"

namespace zivora::sessions {
namespace fs = std::filesystem;

using store::kDiskLow;
using store::kDriveMissing;
using store::kRecorderStopped;

// The loop outlives every failure: one is logged, noted as a health event
// and the pass goes on.
template <typename Fn>
void Store::guarded(std::string_view context, Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    log_current_exception(context);
    if (performance) performance->event("recorder_supervisor_step_failed", "warning");
  }
}

void Store::watch() {
  while (true) {
    guarded("supervisión de grabaciones", [this] { supervise(); });
    if (performance) performance->note_server_tick(performance->now());
    tick_components();
    platform::UniqueLock guard(monitor_mutex_);
    if (monitor_wake_.wait_for(guard, monitor_pause_,
                               [this]() REQUIRES(monitor_mutex_) { return monitor_ends_; }))
      break;
  }
  // No thread may outlive the Store it reads: the health recorder ends
  // first, then the Center's live copy, the camera last.
  if (performance) performance->close();
  if (obs_local) guarded("vivo del Centro", [this] { obs_local->close_live(); });
  if (capture) guarded("captura de cámara", [this] { capture->close(); });
  {
    platform::LockGuard guard(monitor_mutex_);
    monitor_done_ = true;
  }
  monitor_wake_.notify_all();
}

void Store::tick_components() {
  if (capture) guarded("captura de cámara", [this] { capture->tick(); });
  // Once the server stops, the recorders it ends still read the capture;
  // nothing else need go on.
  if (stopping) return;
  if (center_capture) guarded("arriendos del Centro", [this] { center_capture->tick(); });
  if (updates) guarded("actualizaciones", [this] { updates->tick(); });
  if (retention) {
    // The schedule reads the policy; a failure is logged and tried again
    // when next due, once a sweep interval.
    guarded("conservación de videos", [this] { retention->tick(); });
  }
  if (recording_recovery) guarded("reconexión automática", [this] { recording_recovery->tick(); });
}

// What a pass reads of one running recorder, outside the lock: its
// drive's state and its index.
struct Store::RecorderReading {
  std::string sid;
  std::chrono::steady_clock::time_point started;
  std::filesystem::path root;
  // False when the drive did not answer: nothing below was read.
  bool answered = false;
  Volume volume;
  bool index_exists = false;
  // How long the index has stood still, when it exists.
  std::optional<std::chrono::nanoseconds> unchanged_for;
  bool lists_a_part = false;
  // Whether a write reached the drive, asked only of an index that stood
  // still too long: a camera that went silent from a drive that hangs.
  bool writes = true;
};

void Store::supervise() {
  // A stopping server ends every recorder itself.
  if (stopping) return;
  struct Watched {
    std::string sid;
    std::chrono::steady_clock::time_point started;
    std::string index;
  };
  std::vector<Watched> watched;
  {
    platform::LockGuard guard(lock_);
    for (const auto& [sid, recorder] : processes_)
      watched.push_back({sid, recorder.started, active_index(sid).value_or(store::kFirstIndex)});
  }
  // The drives are read without the lock, each call within its patience.
  std::vector<RecorderReading> readings;
  for (const Watched& recorder : watched) {
    guarded("grabación " + recorder.sid, [&] {
      readings.push_back(read_recorder(recorder.sid, recorder.started, recorder.index));
    });
  }
  // One hold over every judgment, each of which takes it again.
  platform::LockGuard guard(lock_);
  for (const RecorderReading& reading : readings)
    guarded("grabación " + reading.sid, [&] { judge_recorder(reading); });
}

Store::RecorderReading Store::read_recorder(const std::string& sid,
                                            std::chrono::steady_clock::time_point started,
                                            const std::string& index_name) {
  RecorderReading reading;
  reading.sid = sid;
  reading.started = started;
  const fs::path folder = media(sid);
  reading.root = folder.parent_path();
  const bool recording = session(sid).at("status") == "recording";
  try {
    reading.volume = volume(reading.root);
    struct Index {
      bool exists = false;
      std::optional<std::chrono::nanoseconds> unchanged_for;
      bool lists_a_part = false;
    };
    const fs::path index = folder / index_name;
    const Index found = on_drive<Index>(reading.root, [index, index_name, recording] {
      Index read;
      std::error_code error;
      read.exists = fs::exists(index, error);
      if (!read.exists) return read;
      const auto modified = fs::last_write_time(index, error);
      if (!error) read.unchanged_for = fs::file_time_type::clock::now() - modified;
      // Confirmed by a part, never by a line of no length.
      if (!recording) read.lists_a_part = media::run_lists_a_part(index.parent_path(), index_name);
      return read;
    });
    reading.index_exists = found.exists;
    reading.unchanged_for = found.unchanged_for;
    reading.lists_a_part = found.lists_a_part;
    if (recording && found.unchanged_for && *found.unchanged_for > stall_limit_) {
      try {
        on_drive<bool>(reading.root, [root = reading.root] {
          platform::probe_write(root, "zivora-recording-check");
          return true;
        });
      } catch (const store::DriveNotAnswering&) {
        reading.writes = false;
      } catch (const OsError&) {
        // Refused rather than left waiting: the drive answers.
      }
    }
    reading.answered = true;
  } catch (const store::DriveNotAnswering&) {
  } catch (const ApiError& refused) {
    if (refused.message() != store::kDriveStuck) throw;
  }
  return reading;
}

void Store::judge_recorder(const RecorderReading& reading) {
  platform::LockGuard guard(lock_);
  const std::string& sid = reading.sid;
  const auto entry = processes_.find(sid);
  // Closed, or resumed in a new run, while the drive was read.
  if (entry == processes_.end() || entry->second.started != reading.started) return;
  store::Recorder& recorder = entry->second;
  const std::string state = session(sid).at("status").get<std::string>();
  const auto now = std::chrono::steady_clock::now();

  // A drive that answers nothing for as long as an index may stand still
  // is as good as one that hangs under a write.
  const auto hung_since = drive_hung_since(reading.root);
  const bool hung =
      !reading.writes || (!reading.answered && hung_since && now - *hung_since > stall_limit_);
  const bool offline = reading.answered && (!reading.volume.present || !reading.volume.free);
  const bool low = offline || (reading.answered && *reading.volume.free < minimum_free_bytes());
  bool stalled = false;
  if (state == "recording" && reading.answered) {
    // A confirmed recording whose index is gone writes where nobody can
    // read it: it stalls as if the index had not changed since its start.
    stalled = reading.index_exists ? reading.unchanged_for && *reading.unchanged_for > stall_limit_
                                   : now - recorder.started > stall_limit_;
  }
  const bool overdue = state == "starting" && now - recorder.started > start_limit_;
  const char* const text = offline ? kDriveMissing
                           : low   ? kDiskLow
                           : hung  ? store::kDriveNotAnswering
                                   : kRecorderStopped;
  const bool volume = low || offline || hung;

  if (low || stalled || overdue || hung || !recorder.process.running()) {
    // The status follows the drive at once; the recorder is ended so that
    // it closes the part it writes (low space still leaves room for it,
    // and a stalled one hears the terminate signal) on a thread of its
    // own, and the session keeps its one live run until it has. The row
    // changes before the recorder leaves the table: should the update
    // fail, the next pass tries again rather than leaving a live session
    // that nobody watches.
    const bool changed = mark_interrupted(sid, text);
    store::Recorder ending = std::move(recorder);
    processes_.erase(entry);
    note_recorders();
    retire_recorder(sid, std::move(ending), [](bool) {});
    if (changed) announce_interruption(sid, volume);
    return;
  }

  if (state == "starting" && reading.answered && reading.lists_a_part) {
    db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET status='recording' WHERE id=?", sid);
    });
    event(sid, "session.recording_started");
  }
}

bool Store::mark_interrupted(const std::string& sid, const char* text) {
  // A close that came first has the last word.
  return db([&](sqlite::Connection& connection) {
    return connection.execute(
               "UPDATE sessions SET status='interrupted',error=? "
               "WHERE id=? AND status IN ('starting','recording')",
               text, sid) > 0;
  });
}

void Store::announce_interruption(const std::string& sid, bool volume) {
  event(sid, "session.recording_interrupted");
  if (!recording_recovery) return;
  // A volume that comes back (space freed, the drive plugged in again or
  // answering again) resumes the recording; a recorder that stopped gets
  // its attempts.
  if (volume) {
    recording_recovery->await_volume(sid);
  } else {
    recording_recovery->schedule(sid);
  }
}

}  // namespace zivora::sessions
