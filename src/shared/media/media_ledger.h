#pragma once
// The ledger of derived media: copies made from a session's recorded parts
// (broadcast exports, compatible clip copies, review windows, DVR parts,
// Center chunks) that live in cache folders of the data folder. Each writer
// records the owning session before the file exists, so that expiry deletes
// the copy with its session.
//
// Three stateless functions, called by the table server and the replay
// service; each opens its own connection to the table database in the data
// folder and closes it before returning. They never create a table: the
// Store creates the ledger's tables with its database's schema, and a
// database it has not opened yet has recorded no purge and can own no copy.
#include <filesystem>
#include <string_view>

namespace zivora::media {

// The ledger's tables, part of the table database's schema (the Store
// runs it at its start): the owner of every derived copy, and each session
// whose media expiry has decided to delete with the state of that deletion.
inline constexpr std::string_view kLedgerSchema = R"sql(
CREATE TABLE IF NOT EXISTS retention_purges(session_id TEXT PRIMARY KEY,at REAL NOT NULL,state TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS retention_cache(path TEXT PRIMARY KEY,session_id TEXT NOT NULL);
)sql";

// Records that `path` (absolute or relative to the current folder; it need
// not exist yet) belongs to session `sid`. The first owner of a path stays.
// Throws InvalidValue "Caché fuera de la carpeta de videos" when the path,
// links resolved, lies outside the data folder; OsError when the table
// database or its ledger is missing, so that no copy is made that expiry
// would not find; sqlite::Error on database failures.
void register_derived(const std::filesystem::path& data, std::string_view sid,
                      const std::filesystem::path& path);

// True once expiry has decided to delete the session's media, whatever the
// state of that deletion; false without a database or its ledger.
bool purged(const std::filesystem::path& data, std::string_view sid);

// Deletes the review windows and DVR parts that no ledger row owns: leftovers
// of versions that did not register them. Run once at each replay-service
// start, before any writer of those caches exists.
void discard_legacy_cache(const std::filesystem::path& data);

}  // namespace zivora::media
