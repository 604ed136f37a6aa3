#pragma once
// Writes a whole JSON state file so that every reader sees either the old or
// the new content, never a mixture, an empty file or a missing one.
#include <filesystem>

#include "common/json.h"

namespace zivora::identity {

// Creates the parent folders, writes the value in the compact canonical form
// to "<name>.<16 hex digits>.tmp" beside the target, forces it to disk,
// renames it over the target and forces the folder entry to disk. Takes no
// lock: a read-change-write of a shared file holds its file_lock around all
// three steps. Throws zivora::OsError, or the JSON writer's InvalidValue (NaN
// or infinity) or TypeError; the temporary file never outlives the call.
void atomic_json(const std::filesystem::path& path, const json::Value& value);

}  // namespace zivora::identity
