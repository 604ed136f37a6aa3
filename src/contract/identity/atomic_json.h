#pragma once
// Writes a whole JSON state file so that every reader sees either the old or
// the new content, never a mixture, an empty file or a missing one.
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace zivora::identity {

// Creates the parent folders, writes the value in the compact canonical form
// to ".<name>.<16 hex digits>.tmp" beside the target, forces it to disk,
// renames it over the target and forces the folder entry to disk. Takes no
// lock: a read-change-write of a shared file holds its file_lock around all
// three steps. Throws zivora::OsError, or the JSON writer's InvalidValue (NaN
// or infinity) or TypeError; the temporary file never outlives the call.
void atomic_json(const std::filesystem::path& path, const json::Value& value);

// The same replacement for a file whose readers expect another form than
// the compact one: `text` is written as it is. Creates no folder, so a file
// of a folder that has gone (a drive taken out) is never written elsewhere.
void atomic_text(const std::filesystem::path& path, std::string_view text);

}  // namespace zivora::identity
