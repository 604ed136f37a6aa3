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
    if (status == "recording") {
      if (!record.stableSince) record.stableSince = now;
      if (now - *record.stableSince >= kStableSeconds) remove(sid);
      continue;
    }
    record.stableSince.reset();
    if (status != "interrupted" || record.paused || now < record.nextAt) continue;

    if (record.attempts >= kMaxAttempts) {
      record.paused = true;
      store.event(sid, "session.reconnection_requires_review");
      continue;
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
}

}  // namespace zivora::storage
