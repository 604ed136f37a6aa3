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

}  // namespace zivora::testing
