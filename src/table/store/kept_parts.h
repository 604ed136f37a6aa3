#pragma once
// The recorded parts of a session folder, kept between readings. A session
// list reads every listed folder on every call, and closed sessions' folders
// almost never change: a kept reading may be answered again for as long as
// the folder and every file it was read from stand as they stood.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

namespace zivora::sessions {

// What `recorded_parts` answers for a folder, and the names of the files in
// it that the answer was read from (the run list and the run indexes).
struct PartsReading {
  json::Value parts;
  std::vector<std::string> files;
};
// Throws as `recorded_parts` does.
PartsReading read_recorded_parts(const std::filesystem::path& folder);

class KeptParts {
 public:
  // Reads `recorded_parts(folder)` and the times it depends on. Throws as
  // `recorded_parts` does.
  static std::shared_ptr<const KeptParts> read(const std::filesystem::path& folder);

  // The end of the last recorded part on the session timeline, the integer
  // 0 without one: all that the list shows of the parts.
  const json::Value& recorded_seconds() const { return recorded_seconds_; }
  // Whether the reading may be answered again later: every time it depends
  // on was already old enough when it was read that a later change moves it.
  bool keepable() const { return keepable_; }
  // Whether the folder (its entries) and every file read still have the
  // times they had; false when one cannot be looked at.
  bool unchanged() const;

 private:
  using Stamps = std::vector<std::filesystem::file_time_type>;

  // The folder, then each file read, as full paths, so that a check builds
  // none.
  std::vector<std::filesystem::path> watched_;
  Stamps stamps_;
  json::Value recorded_seconds_ = 0;
  bool keepable_ = false;
};

}  // namespace zivora::sessions
