#include "table/store/recorded_parts_cache.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>

namespace zivora::sessions {
namespace fs = std::filesystem;

namespace {

// A change within the clock tick of an earlier one leaves the time as it
// was; a reading is kept only once every time it depends on is this much
// older than the reading itself, so that any later change (an index line
// appended, a part removed, a run list replaced) moves a time it checks.
constexpr auto kSettled = std::chrono::seconds(1);

}  // namespace

RecordedPartsCache::Stamps RecordedPartsCache::stamps(const std::vector<fs::path>& watched) {
  Stamps stamps;
  stamps.reserve(watched.size());
  for (const fs::path& path : watched) {
    std::error_code error;
    stamps.push_back(fs::last_write_time(path, error));
    if (error) return {};
  }
  return stamps;
}

bool RecordedPartsCache::unchanged(const Reading& reading) {
  for (std::size_t i = 0; i < reading.watched.size(); ++i) {
    std::error_code error;
    if (fs::last_write_time(reading.watched[i], error) != reading.stamps[i] || error) return false;
  }
  return true;
}

std::shared_ptr<const json::Value> RecordedPartsCache::parts(const fs::path& folder) {
  std::shared_ptr<const Reading> kept;
  {
    std::lock_guard guard(mutex_);
    if (const auto found = readings_.find(folder.native()); found != readings_.end()) {
      kept = found->second;
    }
  }
  if (kept && unchanged(*kept)) return kept->parts;

  const fs::file_time_type began = fs::file_time_type::clock::now();
  PartsReading reading = read_recorded_parts(folder);
  auto parts = std::make_shared<const json::Value>(std::move(reading.parts));
  std::vector<fs::path> watched{folder};
  for (const std::string& name : reading.files) watched.push_back(folder / name);
  Stamps now = stamps(watched);
  const bool settled = !now.empty() && std::all_of(now.begin(), now.end(), [&](auto modified) {
    return modified <= began - kSettled;
  });
  std::lock_guard guard(mutex_);
  if (settled) {
    readings_[folder.native()] =
        std::make_shared<const Reading>(Reading{std::move(watched), std::move(now), parts});
  } else {
    readings_.erase(folder.native());
  }
  return parts;
}

void RecordedPartsCache::keep_only(const std::vector<fs::path>& folders) {
  std::unordered_set<std::string> wanted;
  for (const fs::path& folder : folders) wanted.insert(folder.native());
  std::lock_guard guard(mutex_);
  std::erase_if(readings_, [&](const auto& reading) { return !wanted.contains(reading.first); });
}

}  // namespace zivora::sessions
