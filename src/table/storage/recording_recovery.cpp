#include "table/storage/recording_recovery.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/problem_log.h"
#include "table/store/store_core.h"

namespace zivora::storage {

RecordingRecovery::RecordingRecovery(store::StoreCore& store, Clock clock)
    : store_(store), clock_(clock ? std::move(clock) : Clock(monotonic_now)) {}

std::optional<RecordingRecovery::Record> RecordingRecovery::find(const std::string& sid) const {
  const platform::LockGuard guard(store_.owner_lock());
  for (const auto& [id, record] : pending_) {
    if (id == sid) return record;
  }
  return std::nullopt;
}

std::size_t RecordingRecovery::pending_for_test() const {
  const platform::LockGuard guard(store_.owner_lock());
  return pending_.size();
}

RecordingRecovery::Record* RecordingRecovery::pending(const std::string& sid) {
  for (auto& [id, record] : pending_) {
    if (id == sid) return &record;
  }
  return nullptr;
}

void RecordingRecovery::remove(const std::string& sid) {
  std::erase_if(pending_, [&](const auto& entry) { return entry.first == sid; });
}

void RecordingRecovery::schedule(const std::string& sid) {
  const platform::LockGuard guard(store_.owner_lock());
  // A stall during a running series keeps that series' count and due time.
  if (pending(sid)) return;
  Record record;
  record.nextAt = clock_() + DELAYS[0];
  pending_.emplace_back(sid, record);
}

void RecordingRecovery::await_volume(const std::string& sid) {
  const platform::LockGuard guard(store_.owner_lock());
  remove(sid);
  Record record;
  record.awaitsVolume = true;
  try {
    // As the session tells it already, so that only a change is told again.
    const json::Value error = store_.session(sid).at("error");
    if (error.is_string()) record.cause = error.get<std::string>();
  } catch (const std::exception&) {
    // Unread, the cause is told at the first pass; the wait goes on.
  }
  pending_.emplace_back(sid, record);
}

void RecordingRecovery::take_up_volume_waits() {
  const std::vector<std::string> sids = store_.db([](sqlite::Connection& connection) {
    std::vector<std::string> found;
    for (const sqlite::Row& row :
         connection.query("SELECT id FROM sessions WHERE status='interrupted' AND error IN (?,?,?) "
                          "ORDER BY created",
                          zivora::store::kDiskLow, zivora::store::kDriveMissing,
                          zivora::store::kDriveNotAnswering))
      found.push_back(row.get<std::string>(0));
    return found;
  });
  for (const std::string& sid : sids) await_volume(sid);
}

const char* RecordingRecovery::volume_lack(const std::string& sid) const {
  const std::filesystem::path root = store_.media_root(sid);
  try {
    // The drive first: the free space of an empty mount point is the system
    // disk's, which says nothing of the drive.
    const store::StoreCore::Volume volume = store_.volume(root);
    if (!volume.present || !volume.free) return store::kDriveMissing;
    const std::uintmax_t floor = store_.minimum_free_bytes();
    if (*volume.free >= floor + floor / kVolumeHeadroomDivisor) return nullptr;
    return store::kDiskLow;
  } catch (const ApiError& refused) {
    if (refused.message() != store::kDriveStuck) throw;
    return store::kDriveNotAnswering;
  }
}

bool RecordingRecovery::waits_for_drive(const char* lack) {
  return lack == store::kDriveMissing || lack == store::kDriveNotAnswering;
}

void RecordingRecovery::note_cause(const std::string& sid, Record& record,
                                   const std::string& cause) {
  if (record.cause == cause) return;
  record.cause = cause;
  if (cause == store::kDriveMissing || cause == store::kDiskLow ||
      cause == store::kDriveNotAnswering) {
    // Under the Store's lock, so that a resume by hand in between keeps
    // its cleared error.
    store_.serialized([&] {
      store_.db([&](sqlite::Connection& connection) {
        connection.execute("UPDATE sessions SET error=? WHERE id=? AND status='interrupted'", cause,
                           sid);
      });
    });
  }
  store_.event(sid, "session.automatic_reconnection_failed", cause);
}

bool RecordingRecovery::resume_on_volume(const std::string& sid, Record& record, double now) {
  if (const char* lack = volume_lack(sid)) {
    note_cause(sid, record, lack);
    // The volume's return is met at once, whatever resumes failed before.
    record.attempts = 0;
    record.nextAt = 0;
    return false;
  }
  if (now < record.nextAt) return false;
  try {
    // The same checks as a resume by hand.
    store_.recover(sid);
  } catch (const std::exception& error) {
    log_problem("reanudación automática de " + sid, error.what());
    // Tried again later and later, never given up: the volume is back.
    record.nextAt = now + DELAYS[std::min(record.attempts, 2)];
    record.attempts += 1;
    note_cause(sid, record, error.what());
    return false;
  }
  store_.event(sid, "session.automatic_reconnection_requested", "volume");
  return true;
}

void RecordingRecovery::attempt(const std::string& sid, Record& record, double now) {
  // A drive gone or hung meanwhile is waited for, however long, rather than
  // spent attempts on.
  if (const char* lack = volume_lack(sid); waits_for_drive(lack)) {
    record.awaitsVolume = true;
    note_cause(sid, record, lack);
    return;
  }
  if (record.attempts >= kMaxAttempts) {
    record.paused = true;
    store_.event(sid, "session.reconnection_requires_review");
    return;
  }
  record.attempts += 1;
  record.nextAt = now + DELAYS[std::min(record.attempts, 2)];
  try {
    store_.recover(sid);
    store_.event(sid, "session.automatic_reconnection_requested");
  } catch (const std::exception& error) {
    log_problem("reconexión automática de " + sid, error.what());
    if (record.attempts >= kMaxAttempts) record.paused = true;
    store_.event(sid, "session.automatic_reconnection_failed");
  }
}

bool RecordingRecovery::step(const std::string& sid, Record& record, const std::string& status) {
  const double now = clock_();
  if (status == "closed" || status == "failed") return true;
  if (record.awaitsVolume) {
    // Resumed already, by hand perhaps: nothing is left to wait for.
    if (status == "recording") return true;
    // Its last run still being ended: no run may start beside it.
    if (status != "interrupted" || store_.has_live_run(sid)) return false;
    return resume_on_volume(sid, record, now);
  }
  if (status == "recording") {
    if (!record.stableSince) record.stableSince = now;
    return now - *record.stableSince >= kStableSeconds;
  }
  record.stableSince.reset();
  if (status != "interrupted" || record.paused || now < record.nextAt) return false;
  if (store_.has_live_run(sid)) return false;
  attempt(sid, record, now);
  return false;
}

void RecordingRecovery::tick() {
  if (store_.stopping || store_.update_pending) return;
  std::vector<std::string> order;
  {
    const platform::LockGuard guard(store_.owner_lock());
    order.reserve(pending_.size());
    for (const auto& entry : pending_) order.push_back(entry.first);
  }
  // Each record is worked on as a copy, without the lock: its drive may
  // hang, and a resume takes the lock itself. Only this thread changes the
  // records, so the copy goes back as it was left.
  for (const std::string& sid : order) {
    std::optional<Record> record;
    {
      const platform::LockGuard guard(store_.owner_lock());
      if (Record* found = pending(sid)) record = *found;
    }
    if (!record) continue;
    std::string status;
    try {
      status = store_.session(sid).at("status").get<std::string>();
    } catch (const std::exception&) {
      // A session that can no longer be read cannot be reconnected.
      const platform::LockGuard guard(store_.owner_lock());
      remove(sid);
      continue;
    }
    // What the step changed stays, even when it fails on its way.
    struct Keep {
      RecordingRecovery& recovery;
      const std::string& sid;
      const Record& record;
      bool done = false;
      ~Keep() {
        const platform::LockGuard guard(recovery.store_.owner_lock());
        if (done) {
          recovery.remove(sid);
        } else if (Record* found = recovery.pending(sid)) {
          *found = record;
        }
      }
    } keep{*this, sid, *record};
    keep.done = step(sid, *record, status);
  }
}

}  // namespace zivora::storage
