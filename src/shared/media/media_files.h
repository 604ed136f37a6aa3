#pragma once
// The names of what this installation keeps in its media roots and data
// folder: the marker that claims a media root for one data folder, the files
// of a session folder, exported clips and the derived copies of the cache
// folders. The table's storage writes and expires them; the uninstall
// cleanup finds them by the same rules.
#include <filesystem>
#include <string>

namespace zivora::media {

inline constexpr const char* kMediaMarker = ".zivora-media.json";
inline constexpr const char* kProduct = "KorvaneZivoraZ9Q";

// The owner digest of a data folder: lowercase hex SHA-256 of its path text.
std::string owner_digest(const std::filesystem::path& data);

// A session id as the table database holds them: 32 lowercase hexadecimal
// digits; a clip id: a UUID in its lowercase 36-character form.
inline constexpr const char* UUID = "[0-9a-f]{32}";
inline constexpr const char* CLIP_ID =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
// A recorded part of the first run or of a recovery run.
inline constexpr const char* SEGMENT = R"((?:part-\d{6}|recovery-[0-9a-f]{32}-\d{6})\.mp4)";

// Full-match tests of the file kinds that expiry may delete: a bare name in
// a session folder, a clip path under a media root or the data folder
// ("clips/..."), a derived copy's path in a cache folder of the data folder.
bool is_session_file(const std::string& name);
bool is_clip_file(const std::string& relative);
bool is_cache_file(const std::string& relative);

}  // namespace zivora::media
