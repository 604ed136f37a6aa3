/*
 * Works out where the media of sessions and clips lies, without creating or checking the media
 * files. current_root reads the configuration alone, while session_root prefers the root recorded
 * in the database for that session and falls back to the data folder. clip_file goes from clip to
 * session, then through session_root to the path.
 */
#include "storage/media_locations.h"

#include <chrono>
#include <optional>

#include "common/errors.h"
#include "common/sqlite.h"
#include "sessions/store.h"

namespace zivora::storage {
namespace fs = std::filesystem;

namespace {

// How long a read waits for a database locked by another connection before it fails.
constexpr std::chrono::seconds kReadBusyTimeout{10};

// Relative paths count from the working directory. weakly_canonical resolves links in the part
// that exists and accepts a missing rest.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

fs::path data_folder(const json::Value& config) {
  const auto found = config.find("dataDir");
  if (found == config.end()) throw InvalidValue("dataDir");
  if (!found->is_string()) throw TypeError("dataDir debe ser un texto");
  return resolved(found->get<std::string>());
}

// Runs before an id reaches a query or a path; one that passes holds no slash or dot, so joining
// it adds exactly one folder name.
void require_session_id(std::string_view sid) {
  if (!is_session_id(sid)) throw InvalidValue("Identificador de sesión inválido");
}

}  // namespace

// Upper-case digits and dashed identifiers are refused.
bool is_session_id(std::string_view sid) {
  if (sid.size() != 32) return false;
  for (char c : sid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A mediaDirectory that is absent or not truthy counts as unset; a truthy one that is no text
// throws.
fs::path current_root(const json::Value& config) {
  const auto media = config.find("mediaDirectory");
  if (media != config.end() && json::truthy(*media)) {
    if (!media->is_string()) throw TypeError("mediaDirectory debe ser un texto");
    return resolved(media->get<std::string>());
  }
  return data_folder(config);
}

fs::path session_root(const json::Value& config, std::string_view sid) {
  require_session_id(sid);
  const fs::path database = data_folder(config) / kDatabaseName;
  std::error_code error;
  // The error_code form makes a failed lookup count as no database instead of throwing.
  if (!fs::exists(database, error)) return data_folder(config);
  sqlite::Connection connection = sqlite::Connection::open(
      database, {.read_only = true, .busy_timeout = kReadBusyTimeout, .create = false});
  return session_root(config, sid, connection);
}

fs::path session_dir(const json::Value& config, std::string_view sid) {
  return session_root(config, sid) / std::string(sid);
}

fs::path session_root(const json::Value& config, std::string_view sid,
                      sqlite::Connection& connection) {
  require_session_id(sid);
  // The table may be absent from the database, and selecting from it would then fail; no table and
  // no row both mean the data folder.
  if (!connection.query_one("SELECT 1 FROM sqlite_master WHERE name='media_roots'")) {
    return data_folder(config);
  }
  const auto row = connection.query_one("SELECT root FROM media_roots WHERE session_id=?", sid);
  if (!row) return data_folder(config);
  // Returned as stored, without going through resolved().
  return fs::path(row->get<std::string>(0));
}

fs::path session_dir(const json::Value& config, std::string_view sid,
                     sqlite::Connection& connection) {
  return session_root(config, sid, connection) / std::string(sid);
}

fs::path clip_file(const json::Value& config, std::string_view cid) {
  const auto found = config.find("dataDir");
  if (found == config.end()) throw InvalidValue("dataDir");
  // Filled in an inner block so that this connection is gone before session_root opens its own.
  std::optional<std::string> session;
  {
    sqlite::Connection connection = sqlite::Connection::open(
        fs::path(found->get<std::string>()) / kDatabaseName, {.busy_timeout = kReadBusyTimeout});
    if (auto row = connection.query_one("SELECT session_id FROM clips WHERE id=?", cid)) {
      session = row->get<std::string>(0);
    }
  }
  if (!session) throw OsError("Clip no disponible");
  // The id is joined only after the database named it as a clip.
  return session_root(config, *session) / "clips" / (std::string(cid) + ".mp4");
}

}  // namespace zivora::storage
