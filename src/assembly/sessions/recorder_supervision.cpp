// The monitor loop: supervises every running recorder under the Store's
// lock, then gives the periodic components their tick, then pauses.
#include <exception>

#include "assembly/sessions/store.h"
#include "common/problem_log.h"
#include "platform/errors.h"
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
  while (!stopping) {
    guarded("supervisión de grabaciones", [this] { supervise(); });
    if (performance) performance->note_server_tick(performance->now());
    tick_components();
    platform::UniqueLock guard(monitor_mutex_);
    monitor_wake_.wait_for(guard, monitor_pause_, [this] { return stopping.load(); });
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
  if (center_capture) guarded("arriendos del Centro", [this] { center_capture->tick(); });
  if (updates) guarded("actualizaciones", [this] { updates->tick(); });
  if (retention) {
    // The schedule reads the policy; a failure is logged and tried again
    // when next due, once a sweep interval.
    guarded("conservación de videos", [this] { retention->tick(); });
  }
  if (recording_recovery) guarded("reconexión automática", [this] { recording_recovery->tick(); });
}

void Store::supervise() {
  platform::LockGuard guard(lock_);
  for (const std::string& sid : recording_sessions()) {
    guarded("grabación " + sid, [&] { supervise_recorder(sid); });
  }
}

void Store::supervise_recorder(const std::string& sid) {
  // Re-entered from supervise, which holds the lock over every recorder.
  platform::LockGuard guard(lock_);
  const auto entry = processes_.find(sid);
  if (entry == processes_.end()) return;
  store::Recorder& recorder = entry->second;
  const std::string state = session(sid).at("status").get<std::string>();

  const fs::path folder = media(sid);
  const std::uintmax_t floor = minimum_free_bytes();
  // A drive pulled from under its mount point leaves the mount point's own
  // disk, whose free space tells nothing: the marker does.
  bool offline = !media_root_present(folder.parent_path());
  bool low = offline;
  if (!offline) {
    try {
      low = free_bytes(folder.parent_path()) < floor;
    } catch (const std::system_error&) {
      offline = low = true;
    } catch (const OsError&) {
      offline = low = true;
    }
  }

  const fs::path index = folder / active_index(sid).value_or(store::kFirstIndex);
  std::error_code error;
  const bool index_exists = fs::exists(index, error);
  bool stalled = false;
  if (state == "recording" && !index_exists) {
    // A confirmed recording whose index is gone writes where nobody can
    // read it: it stalls as if the index had not changed since its start.
    stalled = std::chrono::steady_clock::now() - recorder.started > stall_limit_;
  } else if (state == "recording") {
    const auto modified = fs::last_write_time(index, error);
    stalled = !error && fs::file_time_type::clock::now() - modified > stall_limit_;
  }
  const bool overdue =
      state == "starting" && std::chrono::steady_clock::now() - recorder.started > start_limit_;
  const char* const text = offline ? kDriveMissing : low ? kDiskLow : kRecorderStopped;
  const bool volume = low || offline;

  if (low || stalled || overdue) {
    // Ended so that it closes the part it writes (low space still leaves
    // room for it, and a stalled one hears the terminate signal), on a
    // thread of its own: nobody waits for its end. The session keeps its
    // live run, and its status, until it has ended.
    store::Recorder ending = std::move(recorder);
    processes_.erase(entry);
    note_recorders();
    retire_recorder(sid, std::move(ending), [this, sid, text, volume](bool) REQUIRES(lock_) {
      if (mark_interrupted(sid, text)) announce_interruption(sid, volume);
    });
    return;
  }

  if (!recorder.process.running()) {
    // The row changes before the recorder leaves the table: should the
    // update fail, the next pass finds the dead recorder and tries again
    // rather than leaving a live session that nobody watches.
    const bool changed = mark_interrupted(sid, text);
    store::Recorder ended = std::move(recorder);
    processes_.erase(entry);
    note_recorders();
    try {
      ended.process.close_stdin();
    } catch (const std::exception&) {
      // The pipe of a dead recorder may already be broken.
    }
    if (changed) announce_interruption(sid, volume);
    return;
  }

  // Confirmed by a part, never by a line of no length.
  if (state == "starting" && index_exists &&
      media::run_lists_a_part(folder, index.filename().string())) {
    db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET status='recording' WHERE id=?", sid);
    });
    event(sid, "session.recording_started");
  }
}

bool Store::mark_interrupted(const std::string& sid, const char* text) {
  // Before the row changes, so that nobody finds the session interrupted
  // beside what its recorder tore.
  sweep_torn_parts(sid);
  // A close that came while the recorder was being ended has the last word.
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
  // A volume that comes back (space freed, the drive plugged in again)
  // resumes the recording; a recorder that stopped gets its attempts.
  if (volume) {
    recording_recovery->await_volume(sid);
  } else {
    recording_recovery->schedule(sid);
  }
}

}  // namespace zivora::sessions
