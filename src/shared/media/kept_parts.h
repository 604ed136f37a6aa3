#pragma once
// The recorded parts of a session folder, kept between readings. A session
// list and the screens' review read the same folders again and again, and a
// closed session's folder almost never changes: a kept reading may be
// answered again for as long as the folder and every file it was read from
// stand as they stood.
#include <filesystem>
#include <memory>
#include <vector>

#include "common/json.h"
#include "shared/media/recorded_parts.h"

namespace zivora::media {

class KeptParts {
 public:
  // Reads the folder (read_recording) and the times the reading depends
  // on. Throws UnreadableRecording.
  static std::shared_ptr<const KeptParts> read(const std::filesystem::path& folder);
  // The same reading without its parts, for a list that shows only how much
  // is recorded and keeps many readings.
  std::shared_ptr<const KeptParts> summary() const;

  // Empty in a summary.
  const std::vector<RecordedPart>& parts() const { return parts_; }
  // The end of the last recorded part on the session timeline, the integer
  // 0 without one.
  const json::Value& recorded_seconds() const { return recorded_seconds_; }
  // What the reading left out as damaged, in a summary too.
  const RecordingDamage& damage() const { return damage_; }
  // Whether the reading may be answered again later: every time it depends
  // on was already old enough when it was read that a later change moves it.
  bool keepable() const { return keepable_; }
  // Whether the folder (its entries) and every file read still have the
  // times they had; false when one cannot be looked at.
  bool unchanged() const;

 private:
  using Stamps = std::vector<std::filesystem::file_time_type>;

  std::vector<RecordedPart> parts_;
  // The folder, then each file read, as full paths, so that a check builds
  // none.
  std::vector<std::filesystem::path> watched_;
  Stamps stamps_;
  json::Value recorded_seconds_ = 0;
  RecordingDamage damage_;
  bool keepable_ = false;
};

}  // namespace zivora::media
