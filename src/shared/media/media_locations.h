#pragma once
// Where a table's media lies on disk: the media root for new sessions, the
// root each session was recorded under, the folder of a session and the file
// of an exported clip. The functions keep no state and create nothing; they
// read the configuration they are given and what the table database records
// (`media_roots`, `clips`) on the connection their caller passes: the Store,
// which owns those tables, passes its own, and the replay service a
// read-only one of its own, so that every process of the table sees the
// same paths.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/sqlite.h"

namespace zivora::media {

inline constexpr const char* kDatabaseName = "zud.avorir";

// True for a session id as the session store makes them: 32 lowercase
// hexadecimal digits. Only such ids are ever joined into a path.
bool is_session_id(std::string_view sid);

// The configured media root as an absolute path with links resolved as far
// as it exists: `mediaDirectory` when set and not empty, else `dataDir`.
std::filesystem::path current_root(const json::Value& config);

// The media root recorded for the session in `media_roots`; the data folder
// when the table or the row is missing. Throws InvalidValue for an id that is
// not a session id.
std::filesystem::path session_root(const json::Value& config, sqlite::Connection& table_database,
                                   std::string_view sid);

// session_root joined with the session id.
std::filesystem::path session_dir(const json::Value& config, sqlite::Connection& table_database,
                                  std::string_view sid);

// session_root of many sessions at once, for a caller that places a whole
// list (the session list, the expiry candidates): one query instead of one
// for each. Every id of `sids` is a key of the answer. Throws InvalidValue
// for an id that is not a session id.
std::map<std::string, std::filesystem::path, std::less<>> session_roots(
    const json::Value& config, sqlite::Connection& table_database,
    const std::vector<std::string>& sids);

// The exported clip's MP4 under the root of the clip's session. Throws
// OsError "Clip no disponible" for a clip that `clips` does not hold.
std::filesystem::path clip_file(const json::Value& config, sqlite::Connection& table_database,
                                std::string_view cid);

}  // namespace zivora::media
