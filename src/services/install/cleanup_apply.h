#pragma once
// Carrying out a previewed cleanup plan: only while a fresh plan equals it,
// the device identity checked before anything changes, the kept media
// recorded, the planned files deleted, the device key and its record last,
// then the emptied folders. Cut off anywhere, the identity is either whole
// or gone, so a new preview and apply finish the job.
#include <filesystem>
#include <functional>

#include "common/json.h"

namespace zivora::install {

struct ApplyOptions {
  // Deletes one planned file; tests make it fail.
  std::function<void(const std::filesystem::path&)> delete_file;
};

// Returns {"ok": true, "deleted", "preserved"}.
json::Value apply_plan(const json::Value& plan, const std::filesystem::path& config_path,
                       const ApplyOptions& options = {});

}  // namespace zivora::install
