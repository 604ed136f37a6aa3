#pragma once
// The recorded parts of session folders kept between readings. A session
// list reads every listed folder on every call, and closed sessions' folders
// almost never change: a kept reading is answered again for as long as the
// folder and every file it was read from stand as they stood.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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

class RecordedPartsCache {
 public:
  // `recorded_parts(folder)`, from memory when the folder's entries and the
  // files read are unchanged since it was read. Throws as `recorded_parts`
  // does, and keeps nothing then.
  std::shared_ptr<const json::Value> parts(const std::filesystem::path& folder);
  // Forgets the readings of every folder but these.
  void keep_only(const std::vector<std::filesystem::path>& folders);

 private:
  using Stamps = std::vector<std::filesystem::file_time_type>;
  struct Reading {
    // The folder, then each file read, as full paths, so that a check
    // builds none.
    std::vector<std::filesystem::path> watched;
    Stamps stamps;
    std::shared_ptr<const json::Value> parts;
  };
  // The modification times of each path (the folder's tells its entries);
  // empty when one of them cannot be looked at.
  static Stamps stamps(const std::vector<std::filesystem::path>& watched);
  // Whether every watched path still has its time.
  static bool unchanged(const Reading& reading);

  std::mutex mutex_;
  // By the folder's path.
  std::unordered_map<std::string, std::shared_ptr<const Reading>> readings_;  // mutex_
};

}  // namespace zivora::sessions
