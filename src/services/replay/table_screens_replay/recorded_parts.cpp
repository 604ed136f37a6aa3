// The recorded parts of a session as the table review reads them: the one
// reading of a session folder that the table server makes too, kept for as
// long as the folder and its files stand as they were read.
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/table_screens_replay/table_review.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_locations.h"

namespace zivora::table_screens_replay {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kKeptFolders = 32;

}  // namespace

std::shared_ptr<const media::KeptParts> TableReview::recorded(const std::string& sid) {
  if (!media::is_session_id(sid) || media::purged(data, sid))
    return std::make_shared<const media::KeptParts>();
  const fs::path folder = replay.session_dir(sid);
  {
    platform::LockGuard guard(readings_lock);
    const auto kept = readings.find(folder);
    if (kept != readings.end() && kept->second->unchanged()) return kept->second;
  }
  // Read without the lock, so that one slow folder holds no other screen.
  const std::shared_ptr<const media::KeptParts> reading = media::KeptParts::read(folder);
  platform::LockGuard guard(readings_lock);
  if (reading->keepable()) {
    readings[folder] = reading;
  } else {
    readings.erase(folder);
  }
  if (readings.size() > kKeptFolders) {
    std::erase_if(readings, [&](const auto& entry) { return entry.first != folder; });
  }
  return reading;
}

std::vector<RecordedPart> TableReview::segments(const std::string& sid) {
  return recorded(sid)->parts();
}

std::size_t TableReview::kept_readings() {
  platform::LockGuard guard(readings_lock);
  return readings.size();
}

}  // namespace zivora::table_screens_replay
