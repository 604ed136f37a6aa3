#include "shared/media/kept_parts.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace zivora::media {
namespace fs = std::filesystem;

namespace {

// A change within the clock tick of an earlier one leaves the time as it
// was; a reading is kept only once every time it depends on is this much
// older than the reading itself, so that any later change (an index line
// appended, a part removed, a run list replaced) moves a time it checks.
constexpr auto kSettled = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<const KeptParts> KeptParts::read(const fs::path& folder) {
  const fs::file_time_type began = fs::file_time_type::clock::now();
  PartsReading reading = read_recording(folder);
  auto kept = std::make_shared<KeptParts>();
  if (!reading.parts.empty()) kept->recorded_seconds_ = reading.parts.back().end;
  kept->parts_ = std::move(reading.parts);
  kept->damage_ = std::move(reading.damage);
  kept->watched_.push_back(folder);
  for (const std::string& name : reading.files) kept->watched_.push_back(folder / name);
  kept->keepable_ = true;
  for (const fs::path& path : kept->watched_) {
    std::error_code error;
    const fs::file_time_type modified = fs::last_write_time(path, error);
    kept->keepable_ = kept->keepable_ && !error && modified <= began - kSettled;
    kept->stamps_.push_back(modified);
  }
  return kept;
}

std::shared_ptr<const KeptParts> KeptParts::summary() const {
  auto kept = std::make_shared<KeptParts>();
  kept->watched_ = watched_;
  kept->stamps_ = stamps_;
  kept->recorded_seconds_ = recorded_seconds_;
  kept->damage_ = damage_;
  kept->keepable_ = keepable_;
  return kept;
}

bool KeptParts::unchanged() const {
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    std::error_code error;
    if (fs::last_write_time(watched_[i], error) != stamps_[i] || error) return false;
  }
  return true;
}

}  // namespace zivora::media
