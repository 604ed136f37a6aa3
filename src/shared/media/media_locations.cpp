#include "shared/media/media_locations.h"

#include <chrono>
#include <optional>

#include "common/resolved_path.h"
#include "common/sqlite.h"
#include "platform/errors.h"

namespace zivora::media {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kReadBusyTimeout{10};

fs::path data_folder(const json::Value& config) {
  const auto found = config.find("dataDir");
  if (found == config.end()) throw InvalidValue("dataDir");
  if (!found->is_string()) throw TypeError("dataDir debe ser un texto");
  return resolved_path(found->get<std::string>());
}

void require_session_id(std::string_view sid) {
  if (!is_session_id(sid)) throw InvalidValue("Identificador de sesión inválido");
}

}  // namespace

bool is_session_id(std::string_view sid) {
  if (sid.size() != 32) return false;
  for (char c : sid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

fs::path current_root(const json::Value& config) {
  const auto media = config.find("mediaDirectory");
  if (media != config.end() && json::truthy(*media)) {
    if (!media->is_string()) throw TypeError("mediaDirectory debe ser un texto");
    return resolved_path(media->get<std::string>());
  }
  return data_folder(config);
}

fs::path session_root(const json::Value& config, std::string_view sid) {
  require_session_id(sid);
  const fs::path data = data_folder(config);
  const fs::path database = data / kDatabaseName;
  std::error_code error;
  if (!fs::exists(database, error)) return data;
  sqlite::Connection connection = sqlite::Connection::open(
      database, {.read_only = true, .busy_timeout = kReadBusyTimeout, .create = false});
  if (!connection.query_one("SELECT 1 FROM sqlite_master WHERE name='media_roots'")) return data;
  const auto row = connection.query_one("SELECT root FROM media_roots WHERE session_id=?", sid);
  if (!row) return data;
  return fs::path(row->get<std::string>(0));
}

fs::path session_dir(const json::Value& config, std::string_view sid) {
  return session_root(config, sid) / std::string(sid);
}

std::map<std::string, fs::path, std::less<>> session_roots(const json::Value& config,
                                                           const std::vector<std::string>& sids,
                                                           sqlite::Connection& connection) {
  for (const std::string& sid : sids) require_session_id(sid);
  const fs::path data = data_folder(config);
  std::map<std::string, fs::path, std::less<>> roots;
  for (const std::string& sid : sids) roots.emplace(sid, data);
  if (sids.empty() ||
      !connection.query_one("SELECT 1 FROM sqlite_master WHERE name='media_roots'")) {
    return roots;
  }
  const json::Value wanted(sids);
  for (const sqlite::Row& row :
       connection.query("SELECT session_id,root FROM media_roots WHERE session_id IN "
                        "(SELECT value FROM json_each(?))",
                        json::write(wanted, json::kAnswer))) {
    roots[row.get<std::string>(0)] = fs::path(row.get<std::string>(1));
  }
  return roots;
}

fs::path clip_file(const json::Value& config, std::string_view cid) {
  const auto found = config.find("dataDir");
  if (found == config.end()) throw InvalidValue("dataDir");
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

}  // namespace zivora::media
