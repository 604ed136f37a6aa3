#include "table/storage/recording_recovery.h"

#include <algorithm>
#include <exception>

#include "common/clock.h"
#include "common/problem_log.h"
#include "table/store/store_core.h"

namespace zivora::storage {

RecordingRecovery::RecordingRecovery(store::StoreCore& store, Clock clock)
    : store(store), clock(clock ? std::move(clock) : Clock(monotonic_now)) {}

const RecordingRecovery::Record* RecordingRecovery::find(const std::string& sid) const {
  for (const auto& [id, record] : pending) {
    if (id == sid) return &record;
  }
  return nullptr;
}

void RecordingRecovery::remove(const std::string& sid) {
  std::erase_if(pending, [&](const auto& entry) { return entry.first == sid; });
}

void RecordingRecovery::schedule(const std::string& sid) {
  // A stall during a running series keeps that series' count and due time.
  if (find(sid)) return;
  pending.emplace_back(sid, Record{0, clock() + DELAYS[0], std::nullopt, false});
}

void RecordingRecovery::await_volume(const std::string& sid) {
  remove(sid);
  Record record;
  record.awaitsVolume = true;
  pending.emplace_back(sid, record);
}

void RecordingRecovery::take_up_volume_waits() {
  const std::vector<std::string> sids = store.db([](sqlite::Connection& connection) {
    std::vector<std::string> found;
    for (const sqlite::Row& row :
         connection.query("SELECT id FROM sessions WHERE status='interrupted' AND error IN (?,?) "
                          "ORDER BY created",
                          zivora::store::kDiskLow, zivora::store::kDriveMissing))
      found.push_back(row.get<std::string>(0));
    return found;
  });
  for (const std::string& sid : sids) await_volume(sid);
}

bool RecordingRecovery::volume_has_room(const std::string& sid) const {
  try {
    const std::uintmax_t floor = store.minimum_free_bytes();
    return store.free_bytes(store.media(sid).parent_path()) >=
           floor + floor / kVolumeHeadroomDivisor;
  } catch (const std::exception&) {
    // Still unreachable: the drive is not back.
    return false;
  }
}

void RecordingRecovery::resume_on_volume(const std::string& sid, Record& record, double now) {
  if (now < record.nextAt || !volume_has_room(sid)) return;
  try {
    // The same checks as a resume by hand.
    store.recover(sid);
  } catch (const std::exception& error) {
    log_problem("reanudación automática de " + sid, error.what());
    // Tried again later and later, never given up: the volume is back.
    record.nextAt = now + DELAYS[std::min(record.attempts, 2)];
    record.attempts += 1;
    store.event(sid, "session.automatic_reconnection_failed", "volume");
    return;
  }
  remove(sid);
  store.event(sid, "session.automatic_reconnection_requested", "volume");
}

void RecordingRecovery::attempt(const std::string& sid, Record& record, double now) {
  if (record.attempts >= kMaxAttempts) {
    record.paused = true;
    store.event(sid, "session.reconnection_requires_review");
    return;
  }
  record.attempts += 1;
  record.nextAt = now + DELAYS[std::min(record.attempts, 2)];
  try {
    store.recover(sid);
    store.event(sid, "session.automatic_reconnection_requested");
  } catch (const std::exception& error) {
    log_problem("reconexión automática de " + sid, error.what());
    if (record.attempts >= kMaxAttempts) record.paused = true;
    store.event(sid, "session.automatic_reconnection_failed");
  }
}

void RecordingRecovery::tick() {
  if (store.stopping || store.update_pending) return;
  std::vector<std::string> order;
  order.reserve(pending.size());
  for (const auto& entry : pending) order.push_back(entry.first);

  for (const std::string& sid : order) {
    std::string status;
    try {
      status = store.session(sid).at("status").get<std::string>();
    } catch (const std::exception&) {
      // A session that can no longer be read cannot be reconnected.
      remove(sid);
      continue;
    }
    auto found = std::find_if(pending.begin(), pending.end(),
                              [&](const auto& entry) { return entry.first == sid; });
    if (found == pending.end()) continue;
    Record& record = found->second;
    const double now = clock();

    if (status == "closed" || status == "failed") {
      remove(sid);
      continue;
    }
    if (record.awaitsVolume) {
      // Resumed already, by hand perhaps: nothing is left to wait for.
      if (status == "recording") {
        remove(sid);
      } else if (status == "interrupted") {
        resume_on_volume(sid, record, now);
      }
      continue;
    }
    if (status == "recording") {
      if (!record.stableSince) record.stableSince = now;
      if (now - *record.stableSince >= kStableSeconds) remove(sid);
      continue;
    }
    record.stableSince.reset();
    if (status != "interrupted" || record.paused || now < record.nextAt) continue;
    attempt(sid, record, now);
  }
}

}  // namespace zivora::storage
