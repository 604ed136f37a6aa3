/*
 * Turns session and clip ids into paths, using the configuration and the rows of the table
 * database. session_dir and clip_file both build on session_root, which checks the id before
 * anything else; session_roots applies the same check and fallback to a whole list.
 */
#include "shared/media/media_locations.h"

#include "common/resolved_path.h"
#include "common/sqlite.h"
#include "platform/errors.h"

namespace zivora::media {
namespace fs = std::filesystem;

namespace {

fs::path data_folder(const json::Value& config) {
  const auto found = config.find("dataDir");
  if (found == config.end()) throw InvalidValue("dataDir");
  if (!found->is_string()) throw TypeError("dataDir debe ser un texto");
  return resolved_path(found->get<std::string>());
}

// A database the Store has not opened yet has no `media_roots`.
bool has_media_roots(sqlite::Connection& connection) {
  return connection.query_one("SELECT 1 FROM sqlite_master WHERE name='media_roots'").has_value();
}

void require_session_id(std::string_view sid) {
  if (!is_session_id(sid)) throw InvalidValue("Identificador de sesión inválido");
}

}  // namespace

// The fixed length and alphabet leave no room for a separator or a dot, so an accepted id is a
// single folder name. Uppercase digits are refused.
bool is_session_id(std::string_view sid) {
  if (sid.size() != 32) return false;
  for (char c : sid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

fs::path current_root(const json::Value& config) {
  const auto media = config.find("mediaDirectory");
  // A set value of another type throws instead of falling back to the data folder.
  if (media != config.end() && json::truthy(*media)) {
    if (!media->is_string()) throw TypeError("mediaDirectory debe ser un texto");
    return resolved_path(media->get<std::string>());
  }
  return data_folder(config);
}

fs::path session_root(const json::Value& config, sqlite::Connection& table_database,
                      std::string_view sid) {
  require_session_id(sid);
  const fs::path data = data_folder(config);
  if (!has_media_roots(table_database)) return data;
  const auto row = table_database.query_one("SELECT root FROM media_roots WHERE session_id=?", sid);
  // The fallback is the data folder, not current_root: a session without a row is placed there
  // even when mediaDirectory names another folder.
  if (!row) return data;
  return fs::path(row->get<std::string>(0));
}

fs::path session_dir(const json::Value& config, sqlite::Connection& table_database,
                     std::string_view sid) {
  return session_root(config, table_database, sid) / std::string(sid);
}

std::map<std::string, fs::path, std::less<>> session_roots(const json::Value& config,
                                                           sqlite::Connection& table_database,
                                                           const std::vector<std::string>& sids) {
  // All ids are checked first, so one bad id fails the whole call before any query.
  for (const std::string& sid : sids) require_session_id(sid);
  const fs::path data = data_folder(config);
  std::map<std::string, fs::path, std::less<>> roots;
  // A repeated id collapses into one key.
  for (const std::string& sid : sids) roots.emplace(sid, data);
  if (sids.empty() || !has_media_roots(table_database)) return roots;
  const json::Value wanted(sids);
  // The ids travel as one JSON array in a single bound parameter, so the statement stays the same
  // for any list length and SQLite's limit on parameters does not apply.
  for (const sqlite::Row& row :
       table_database.query("SELECT session_id,root FROM media_roots WHERE session_id IN "
                            "(SELECT value FROM json_each(?))",
                            json::write(wanted, json::kAnswer))) {
    // Replaces the default set above: of two ids with a row only for the second, the first keeps
    // the data folder.
    roots[row.get<std::string>(0)] = fs::path(row.get<std::string>(1));
  }
  return roots;
}

// The session id read from the row passes session_root's check too, so a malformed one throws
// InvalidValue.
fs::path clip_file(const json::Value& config, sqlite::Connection& table_database,
                   std::string_view cid) {
  const auto row = table_database.query_one("SELECT session_id FROM clips WHERE id=?", cid);
  if (!row) throw OsError("Clip no disponible");
  // The id is joined only after the database named it as a clip.
  return session_root(config, table_database, row->get<std::string>(0)) / "clips" /
         (std::string(cid) + ".mp4");
}

}  // namespace zivora::media
