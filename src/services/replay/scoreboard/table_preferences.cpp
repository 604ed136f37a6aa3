// The table's game preferences: what kind of table it is and which games
// its scoreboard offers, replaced whole by administration against the
// record's revision.
#include <algorithm>
#include <set>

#include "platform/errors.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/scoreboard/board_rules.h"
#include "services/replay/scoreboard/scoreboard.h"

namespace zivora::scoreboard {
namespace {

// One table is configured per service, and both public methods check it before they open the
// database.
void own_table(const replay::ReplayCore& replay, const std::string& table) {
  if (table != replay.config.at("tableId").get<std::string>())
    throw error(404, "Mesa no configurada");
}

// What a table without a stored row reports: all known games, and revision 0, the number the first
// save has to send back.
json::Value default_preferences() {
  json::Value modes = json::Value::array();
  for (const score_modes::GameMode& mode : score_modes::kModes) modes.push_back(mode.key);
  return {{"configured", false}, {"tableType", "mixed"}, {"allowedModes", modes}, {"revision", 0}};
}

bool valid_choice(const json::Value& type, const json::Value& modes) {
  if (!type.is_string() || std::none_of(std::begin(kTableTypes), std::end(kTableTypes),
                                        [&](const char* known) { return type == known; }))
    return false;
  if (!modes.is_array() || modes.empty() || modes.size() > std::size(score_modes::kModes))
    return false;
  std::set<std::string> seen;
  for (const json::Value& mode : modes) {
    // is_mode() runs first, so the string is read only from values it accepted. The set refuses a
    // game listed twice.
    if (!is_mode(mode) || !seen.insert(mode.get<std::string>()).second) return false;
  }
  return true;
}

}  // namespace

json::Value Scoreboard::preferences(const std::string& table) const {
  own_table(replay, table);
  sqlite::Connection connection = db();
  const auto row =
      connection.query_one("SELECT body FROM table_preferences WHERE table_id=?", table);
  return row ? stored_object(row->get<std::string>(0)) : default_preferences();
}

json::Value Scoreboard::save_preferences(const std::string& table, const json::Value& body) const {
  own_table(replay, table);
  const json::Value type = member_or(body, "tableType", nullptr);
  const json::Value modes = member_or(body, "allowedModes", nullptr);
  if (!valid_choice(type, modes))
    throw error(422, "Elige el tipo de mesa y al menos un juego válido");

  sqlite::Connection connection = db();
  // An immediate transaction takes SQLite's write lock before the revision is read. Of two saves
  // sent with the same revision, the second therefore reads the number the first one stored.
  sqlite::Transaction transaction(connection, sqlite::Mode::Immediate);
  const auto row =
      connection.query_one("SELECT body FROM table_preferences WHERE table_id=?", table);
  std::int64_t current = 0;
  if (row) {
    const auto stored = integer(stored_object(row->get<std::string>(0)).at("revision"));
    if (!stored) throw InvalidValue("stored preferences revision is not an integer");
    current = *stored;
  }
  // With revision 4 stored, a save that sends 4 is kept as 5, and another that still sends 4 is
  // refused. A missing revision is refused as well.
  const auto sent = integer(member_or(body, "revision", nullptr));
  if (!sent || *sent != current)
    throw error(409, "Cambió la configuración de la mesa; vuelve a abrirla antes de guardar");

  // The list is rebuilt in the order of kModes, so the stored order does not depend on how the
  // request arranged it.
  json::Value allowed = json::Value::array();
  for (const score_modes::GameMode& mode : score_modes::kModes) {
    if (std::find(modes.begin(), modes.end(), json::Value(mode.key)) != modes.end())
      allowed.push_back(mode.key);
  }
  const json::Value record{{"configured", true},
                           {"tableType", type},
                           {"allowedModes", allowed},
                           {"revision", current + 1}};
  // Replaces the whole body of the table's row or adds the row on the first save. Nothing from the
  // earlier record is merged in.
  connection.execute(
      "INSERT INTO table_preferences VALUES(?,?) ON CONFLICT(table_id) DO UPDATE SET "
      "body=excluded.body",
      table, stored_text(record));
  transaction.commit();
  return record;
}

}  // namespace zivora::scoreboard
