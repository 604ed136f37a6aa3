// The game scope of a table: each recording session has its own board, the
// practice board serves a table that never recorded, and a chain of
// sessions that a Center started goes on with the game of the session
// before it.
#include "common/json.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/scoreboard/board_rules.h"
#include "services/replay/scoreboard/scoreboard.h"

namespace zivora::scoreboard {
namespace {

bool center_started(const json::Value& session) {
  const json::Value metadata = json::parse_strict(session.at("metadata").get<std::string>());
  return metadata.is_object() && metadata.value("centerCapture", json::Value()) == true;
}

std::optional<std::string> mapped_scope(sqlite::Connection& connection,
                                        const std::string& session) {
  const auto row =
      connection.query_one("SELECT scope FROM center_game_scopes WHERE session_id=?", session);
  if (!row) return std::nullopt;
  return row->get<std::string>(0);
}

}  // namespace

std::string Scoreboard::scope(const std::string& table) const {
  if (table != replay.config.at("tableId").get<std::string>())
    throw error(404, "Mesa no configurada");
  const auto sessions = replay.query(
      "SELECT id,metadata FROM sessions WHERE table_id=? ORDER BY created DESC,rowid DESC "
      "LIMIT 2",
      {table});
  const std::string practice = table + ":practice";
  if (sessions.empty()) return practice;
  const json::Value& newest = sessions.front();
  const std::string newest_id = newest.at("id").get<std::string>();
  const std::string current = table + ":" + newest_id;
  if (!center_started(newest)) return current;

  // Two first requests for the same session both wait for the write lock, so
  // the second finds the first one's mapping.
  sqlite::Connection connection = db();
  sqlite::Transaction transaction(connection, sqlite::Mode::Immediate);
  if (auto mapped = mapped_scope(connection, newest_id)) {
    transaction.commit();
    return *mapped;
  }
  std::string chosen = current;
  if (!connection.query_one("SELECT 1 FROM boards WHERE scope=?", current)) {
    if (sessions.size() == 2) {
      const std::string older = sessions[1].at("id").get<std::string>();
      chosen = mapped_scope(connection, older).value_or(table + ":" + older);
    } else {
      chosen = practice;
    }
  }
  connection.execute("INSERT INTO center_game_scopes VALUES(?,?)", newest_id, chosen);
  transaction.commit();
  return chosen;
}

}  // namespace zivora::scoreboard
