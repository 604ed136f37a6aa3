#pragma once
// How the end-to-end tests open a session on the test camera and read how
// it ended.
#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/sqlite.h"

namespace zivora::testing {

// The opening body; each test names its own occupancy.
inline json::Value session_opening(const std::string& occupancy) {
  return {{"externalInstallationId", "instalacion"},
          {"branchId", "sucursal"},
          {"pointId", "punto"},
          {"accountId", "cuenta"},
          {"occupancyId", occupancy}};
}

// The session's status in the table's database, followed by the reason of
// each of its close events: "closed: server_shutdown" for one orderly close.
inline std::string session_end(const std::filesystem::path& database_path, const std::string& sid) {
  auto database = sqlite::Connection::open(database_path);
  const auto session = database.query_one("SELECT status FROM sessions WHERE id=?", sid);
  std::string end = session ? session->get<std::string>(0) : "absent";
  const char* separator = ": ";
  for (const auto& row : database.query(
           "SELECT detail FROM events WHERE session_id=? AND kind='session.closed'", sid)) {
    end += separator + row.get<std::string>(0);
    separator = ", ";
  }
  return end;
}

}  // namespace zivora::testing
