/*
 * Ties derived media files to their sessions through rows in the table database, and sweeps out
 * cache files that have no row. Registration stores a path relative to the resolved data folder,
 * and the sweep rebuilds the same form from folder and name to look for an owner. Each entry point
 * resolves the data folder first and checks that its table exists before querying it.
 */
#include "shared/media/media_ledger.h"

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <system_error>

#include "common/resolved_path.h"
#include "common/sqlite.h"
#include "platform/errors.h"
#include "platform/volumes.h"
#include "shared/media/media_locations.h"

namespace zivora::media {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kWriteBusyTimeout{10};
constexpr std::chrono::seconds kPurgeBusyTimeout{5};

// A failed look counts as no database, because the error code overload returns false instead of
// throwing.
bool is_regular_database(const fs::path& database) {
  std::error_code error;
  return fs::is_regular_file(database, error);
}

bool has_table(sqlite::Connection& connection, std::string_view table) {
  return connection.query_one("SELECT 1 FROM sqlite_master WHERE name=?", table).has_value();
}

// The folder or one of its ancestors below the data folder is a link or a
// mount point; the data folder itself has its links resolved already.
bool reached_through_link(const fs::path& data, const fs::path& folder) {
  // For "table-review-cache/dvr" the walk tests "dvr", then "table-review-cache", and stops at the
  // data folder.
  for (fs::path at = folder; at != data && platform::lies_in(at, data); at = at.parent_path()) {
    if (platform::is_link_or_mount_point(at)) return true;
  }
  return false;
}

}  // namespace

void register_derived(const fs::path& data_in, std::string_view sid, const fs::path& path) {
  const fs::path data = resolved_path(data_in);
  const fs::path file = resolved_path(path);
  // Before anything touches the disk, so a wrong path fails even without a
  // database.
  if (!platform::lies_in(file, data)) throw InvalidValue("Caché fuera de la carpeta de videos");
  const fs::path database = data / kDatabaseName;
  // A copy nobody owns would outlive its session's expiry: refused.
  const auto unrecorded = [] {
    return OsError("La base de la mesa no registra copias de video; inicia la mesa");
  };
  if (!is_regular_database(database)) throw unrecorded();
  sqlite::Connection connection =
      sqlite::Connection::open(database, {.busy_timeout = kWriteBusyTimeout, .create = false});
  if (!has_table(connection, "retention_cache")) throw unrecorded();
  sqlite::Transaction transaction(connection);
  // With data "/d", the file "/d/table-review-cache/dvr/x.ts" is stored as
  // "table-review-cache/dvr/x.ts". discard_legacy_cache compares exactly this text, so a change of
  // form here would make owned copies look ownerless and be deleted.
  connection.execute("INSERT OR IGNORE INTO retention_cache(path,session_id) VALUES(?,?)",
                     file.lexically_relative(data).generic_string(), sid);
  transaction.commit();
}

bool purged(const fs::path& data, std::string_view sid) {
  const fs::path database = resolved_path(data) / kDatabaseName;
  std::error_code error;
  // Only a missing entry means no purge. A dangling link or an entry that cannot be examined goes
  // on to the open below, so it is not answered as "not purged" here.
  if (fs::symlink_status(database, error).type() == fs::file_type::not_found) return false;
  sqlite::Connection connection = sqlite::Connection::open(
      database, {.read_only = true, .busy_timeout = kPurgeBusyTimeout, .create = false});
  if (!has_table(connection, "retention_purges")) return false;
  return connection.query_one("SELECT 1 FROM retention_purges WHERE session_id=?", sid).has_value();
}

void discard_legacy_cache(const fs::path& data_in) {
  const fs::path data = resolved_path(data_in);
  const fs::path database = data / kDatabaseName;
  if (!is_regular_database(database)) return;
  std::set<std::string> owned;
  {
    // The connection ends with this block, before the slower walk that deletes files.
    sqlite::Connection connection =
        sqlite::Connection::open(database, {.busy_timeout = kWriteBusyTimeout, .create = false});
    // Without the table nothing tells owned copies from leftovers, so every file stays.
    if (!has_table(connection, "retention_cache")) return;
    for (const sqlite::Row& row : connection.query("SELECT path FROM retention_cache")) {
      owned.insert(row.get<std::string>(0));
    }
  }
  struct Cache {
    const char* folder;
    std::regex name;
  };
  const Cache caches[] = {
      {"table-review-cache", std::regex(R"([a-f0-9]{24}\.(?:mp4|partial\.mp4|txt))")},
      {"table-review-cache/dvr", std::regex(R"([a-f0-9]{24}\.(?:ts|partial\.ts))")},
  };
  for (const Cache& cache : caches) {
    const fs::path folder = data / cache.folder;
    // Behind a link the deletion could reach files outside the data folder.
    if (reached_through_link(data, folder)) continue;
    // A missing folder has the status not_found and is skipped.
    if (!fs::is_directory(fs::symlink_status(folder))) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // The "dvr" folder, met while walking its parent, fails this match and is left to its own
      // pass.
      if (!std::regex_match(name, cache.name)) continue;
      if (owned.contains(std::string(cache.folder) + "/" + name)) continue;
      // Vanished, locked or denied: left for a later start.
      std::error_code error;
      const fs::file_status status = fs::symlink_status(entry.path(), error);
      if (error || !fs::is_regular_file(status)) continue;
      fs::remove(entry.path(), error);
    }
  }
}

}  // namespace zivora::media
