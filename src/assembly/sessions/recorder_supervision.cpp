// The monitor loop: supervises every running recorder under the Store's
// lock, then gives the periodic components their tick, then pauses.
#include <exception>

#include "assembly/sessions/store.h"
#include "common/problem_log.h"
#include "platform/errors.h"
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
  if (recording_recovery) {
    guarded("reconexión automática", [this] { recording_recovery->tick(); });
  }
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

  // Ended so that it closes the part it writes: low space still leaves
  // room for it, and a stalled one hears the terminate signal.
  if (low || stalled || overdue) end_recorder(recorder.process, sid);

  if (!recorder.process.running()) {
    const char* text = offline ? kDriveMissing : low ? kDiskLow : kRecorderStopped;
    // Before the row changes, so that nobody finds the session interrupted
    // beside what its recorder tore.
    sweep_torn_parts(sid);
    // The row changes before the recorder leaves the table: should the
    // update fail, the next pass finds the dead recorder and tries again
    // rather than leaving a live session that nobody watches.
    db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET status='interrupted',error=? WHERE id=?", text, sid);
    });
    store::Recorder ended = std::move(recorder);
    processes_.erase(entry);
    note_recorders();
    try {
      ended.process.close_stdin();
    } catch (const std::exception&) {
      // The pipe of a dead recorder may already be broken.
    }
    event(sid, "session.recording_interrupted");
    if (recording_recovery) {
      // A volume that comes back (space freed, the drive plugged in again)
      // resumes the recording; a recorder that stopped gets its attempts.
      if (low || offline) {
        recording_recovery->await_volume(sid);
      } else {
        recording_recovery->schedule(sid);
      }
    }
    return;
  }

  if (state == "starting" && index_exists && fs::file_size(index, error) > 0 && !error) {
    db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET status='recording' WHERE id=?", sid);
    });
    event(sid, "session.recording_started");
  }
}

}  // namespace zivora::sessions
