#pragma once
// `recoveries.json` of a session folder, the list of the session's recovery
// runs: read by `segments` and extended by recovery through these two
// functions only, so that both agree on what a valid list is.
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace zivora::sessions {

// The list in `folder`, an empty array when there is none. Throws
// InvalidValue for a file that is not UTF-8 JSON text holding an array of
// run records (storage::parse_recovery_list), OsError when it cannot be read.
json::Value read_recovery_runs(const std::filesystem::path& folder);

// Replaces the list whole and forces it to disk before and after the
// replacement, so that a reader, even after a power cut, finds the old list
// or the new one. Throws OsError.
void write_recovery_runs(const std::filesystem::path& folder, const json::Value& runs);

}  // namespace zivora::sessions
