#pragma once
// `recoveries.json` of a session folder, the list of the session's recovery
// runs, as recovery writes it; every reader reads it through
// storage::read_recorded_parts or storage::read_recovery_list.
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace zivora::sessions {

// Replaces the list whole and forces it to disk before and after the
// replacement, so that a reader, even after a power cut, finds the old list
// or the new one. Throws OsError.
void write_recovery_runs(const std::filesystem::path& folder, const json::Value& runs);

}  // namespace zivora::sessions
