#pragma once
// `recoveries.json` of a session folder, the list of the session's recovery
// runs, as recovery writes it; every reader reads it through
// media::read_recorded_parts or media::read_recovery_list.
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace zivora::store {

// Replaces the list whole and forces it to disk before and after the
// replacement, so that a reader, even after a power cut, finds the old list
// or the new one. Throws OsError.
void write_recovery_runs(const std::filesystem::path& folder, const json::Value& runs);

}  // namespace zivora::store
