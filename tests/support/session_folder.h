#pragma once
// A session folder held against its indexes, as anything that copies whole
// folders meets it: the recorder's parts that no run index names are what a
// cut recorder left torn, which no reader lists.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"

namespace zivora::testing {

// The recorder's parts ("part-NNNNNN.mp4", "recovery-<hex>-NNNNNN.mp4") in
// `folder` that no line of any of its ".csv" indexes names, in name order.
inline std::vector<std::string> unlisted_parts(const std::filesystem::path& folder) {
  static const std::regex part("(part|recovery-[0-9a-f]{32})-[0-9]{6,}\\.mp4");
  std::set<std::string> named;
  std::set<std::string> parts;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, part)) parts.insert(name);
    if (!name.ends_with(".csv")) continue;
    std::ifstream index(entry.path());
    for (std::string line; std::getline(index, line);) named.insert(line.substr(0, line.find(',')));
  }
  std::vector<std::string> unlisted;
  for (const std::string& name : parts)
    if (!named.contains(name)) unlisted.push_back(name);
  return unlisted;
}

// ffprobe decodes the whole part: an H.264 video stream with frames.
inline ::testing::AssertionResult playable(const std::filesystem::path& part) {
  const platform::RunResult probe = platform::run(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,nb_read_frames", "-of", "csv=p=0", part.string()},
      std::chrono::seconds(30));
  const std::string out = probe.stdout_text;
  if (probe.exit_code != 0 || !out.starts_with("h264,") || std::stoi(out.substr(5)) <= 0) {
    return ::testing::AssertionFailure()
           << part.filename() << ": " << out << " " << probe.stderr_tail;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zivora::testing
