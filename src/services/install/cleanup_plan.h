#pragma once
// The plan of an uninstall cleanup: every file it would delete with its
// size and modification time, the media it keeps, the media roots it
// touches and the files it does not recognise and leaves. Made afresh from
// the file system for the preview and again right before the apply, where
// the two must be equal.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "services/install/cleanup_paths.h"

namespace zivora::install {

// The plan record {"interruptedSessions", "unknown", "version", "mode",
// "state", "data", "config", "files": [{"path", "size", "mtime"}],
// "preserved", "roots"}, in that order. `mode` "reset" keeps the media,
// "purge" deletes them too.
json::Value make_plan(const std::filesystem::path& config_path,
                      const std::optional<std::string>& mode, const Progress& progress = {});

}  // namespace zivora::install
