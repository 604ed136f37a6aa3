#pragma once
// The recordings and clips of one installation, wherever they lie, for the
// uninstall cleanup: from the table database, the configured media folder
// and the catalogue of media that an earlier cleanup kept. Every media root
// is proved to be this installation's before a file of it is listed.
// Reads only; refuses while a recording or an export is under way.
#include <cstdint>
#include <filesystem>
#include <set>

#include "common/json.h"
#include "services/install/cleanup_paths.h"

namespace zivora::install {

// The catalogue of kept media, in the state folder.
inline constexpr const char* CATALOG = ".zivora-preserved-media.json";

struct MediaInventory {
  std::set<std::filesystem::path> media;
  std::set<std::filesystem::path> roots;  // always holds the data folder
  std::int64_t interrupted = 0;
};

// `data` and `state` resolved; `config` the configuration file's object.
MediaInventory media_files(const std::filesystem::path& data, const json::Value& config,
                           const std::filesystem::path& state, const Progress& progress = {});

}  // namespace zivora::install
