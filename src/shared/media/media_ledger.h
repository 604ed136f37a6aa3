#pragma once
// The ledger of derived media: copies made from a session's recorded parts
// (broadcast exports, compatible clip copies, review windows, DVR parts,
// Center chunks) that live in cache folders of the data folder. Each writer
// records the owning session before the file exists, so that expiry deletes
// the copy with its session.
//
// Three stateless functions, called by the table server and the replay
// service; each opens its own connection to the table database in the data
// folder and closes it before returning. They never create a table: without
// the retention tables they store, report and delete nothing.
#include <filesystem>
#include <string_view>

namespace zivora::media {

// Records that `path` (absolute or relative to the current folder; it need
// not exist yet) belongs to session `sid`. The first owner of a path stays.
// Throws InvalidValue "Caché fuera de la carpeta de videos" when the path,
// links resolved, lies outside the data folder; sqlite::Error on database
// failures.
void register_derived(const std::filesystem::path& data, std::string_view sid,
                      const std::filesystem::path& path);

// True once expiry has decided to delete the session's media, whatever the
// state of that deletion.
bool purged(const std::filesystem::path& data, std::string_view sid);

// Deletes the review windows and DVR parts that no ledger row owns: leftovers
// of versions that did not register them. Run once at each replay-service
// start, before any writer of those caches exists.
void discard_legacy_cache(const std::filesystem::path& data);

}  // namespace zivora::media
