// The action frame: every change of a board is one transaction that takes
// the write lock before reading, refuses a client that has not seen the
// latest board, keeps the board as it was in the undo history, raises the
// revision by one and stores the result, or changes nothing at all.
#include <algorithm>

#include "services/replay/scoreboard/board_rules.h"
#include "services/replay/scoreboard/scoreboard.h"

namespace zivora::scoreboard {
namespace {

constexpr const char* kScoringActions[] = {"point",        "turn",  "finish_race", "series",
                                           "confirm_turn", "clock", "best_run",    "select_turn"};
constexpr const char* kCaromPoolActions[] = {"best_run", "select_turn",  "point",      "series",
                                             "turn",     "confirm_turn", "finish_race"};

bool one_of(const std::string& action, const auto& names) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](const char* name) { return action == name; });
}

// Starts the same match again with the same configuration; the handicap
// comes back even after a won race cleared `startingScores`.
void reset_match(json::Value& s, double now) {
  if (!configured(s)) throw error(409, "Configura una partida antes de reiniciar el marcador");
  const std::size_t count = player_count(s);
  json::Value first = s.value("initialTurn", json::Value(0));
  if (survival_mode(s.at("mode"))) {
    const json::Value order = s.value("killerOrder", json::Value::array());
    first = order.is_array() && !order.empty() ? order.front() : json::Value(0);
    s["scores"] = json::Value(count, s.at("killerInitial"));
    s["killerStarted"] = false;
    s["killerWinner"] = nullptr;
  } else {
    const json::Value handicap = s.value("handicap", s.at("startingScores"));
    s["scores"] = handicap;
    s["startingScores"] = handicap;
  }
  s["extensionsUsed"] = zeros(count);
  s["turn"] = first;
  for (const char* list : {"races", "turns", "confirmedPoints", "bestRuns", "pendingPoints"})
    s[list] = zeros(count);
  s["pendingRun"] = 0;
  if (has_innings(s.at("mode")) && !s.at("matchStartedAt").is_null()) s["matchStartedAt"] = now;
  reset_clock(s, now, false);
}

// The board before the newest recorded action of the scope, with the
// current revision; the history row is used up.
void undo(sqlite::Connection& connection, const std::string& scope, json::Value& s) {
  const auto row = connection.query_one(
      "SELECT id,body FROM score_history WHERE scope=? ORDER BY id DESC LIMIT 1", scope);
  if (!row) throw error(409, "No hay cambios para deshacer");
  json::Value before = stored_object(row->get<std::string>(1));
  before["revision"] = s.at("revision");
  s = std::move(before);
  connection.execute("DELETE FROM score_history WHERE id=?", row->get<std::int64_t>(0));
}

json::Value fresh_board(const json::Value& s) {
  json::Value board = Scoreboard::initial();
  board["revision"] = s.at("revision");
  return board;
}

}  // namespace

json::Value Scoreboard::change(const std::string& table, const json::Value& body) const {
  const std::string game = scope(table);
  {
    sqlite::Connection connection = db();
    sqlite::Transaction transaction(connection, sqlite::Mode::Immediate);
    json::Value s = read(connection, game);
    const auto revision = integer(member_or(body, "revision", nullptr));
    if (member_or(body, "scope", nullptr) != game || !revision || s.at("revision") != *revision)
      throw error(409, "Cambió la partida o el marcador; actualiza e intenta de nuevo");
    const std::string previous = stored_text(s);
    const json::Value name = member_or(body, "action", nullptr);
    const std::string action = name.is_string() ? name.get<std::string>() : std::string();
    const double now = now_();

    if (body.contains("newMatch") && !body["newMatch"].is_boolean())
      throw error(422, "Indica si se prepara una nueva partida");
    if (body.value("newMatch", false)) {
      if (action != "setup")
        throw error(422, "Nueva partida solo se permite al guardar su configuración");
      s = fresh_board(s);
    }
    if (one_of(action, kScoringActions) && !configured(s))
      throw error(409, "Selecciona la modalidad antes de anotar");
    if (action == "setup") configure_match_type(s, body);

    const bool survival_setup =
        action == "setup" && survival_mode(body.value("mode", json::Value()));
    const bool survival_play =
        action == "killer_draw" || action == "killer_hit" ||
        ((action == "point" || action == "turn") && survival_mode(s.at("mode")));
    if (action == "players") {
      update_players(s, body);
    } else if (survival_setup) {
      const bool was_configured = configured(s);
      setup_killer(s, body, now);
      if (!was_configured) s["extensionsUsed"] = zeros(player_count(s));
    } else if (survival_play) {
      if (!configured(s) || !survival_mode(s.at("mode")))
        throw error(409, "Prepara una partida Supervivencia");
      killer_action(s, action, body, now);
    } else if (one_of(action, kCaromPoolActions)) {
      score_action(s, action, body, now);
    } else if (action == "clock") {
      clock_action(s, body, now);
    } else if (action == "setup") {
      setup_match(s, body, now);
    } else if (action == "reset_match") {
      reset_match(s, now);
    } else if (action == "new") {
      s = fresh_board(s);
    } else if (action == "undo") {
      undo(connection, game, s);
    } else {
      throw error(403, "Acción no permitida");
    }

    // Clock commands other than an extension leave no trace in the history,
    // so an undo never takes back a pause or a start on its own.
    const bool recorded = action != "undo" && (action != "clock" ||
                                               body.value("command", json::Value()) == "extension");
    if (recorded)
      connection.execute("INSERT INTO score_history(scope,body,at) VALUES(?,?,?)", game, previous,
                         now);
    s["revision"] = s.at("revision").get<std::int64_t>() + 1;
    connection.execute(
        "INSERT INTO boards VALUES(?,?) ON CONFLICT(scope) DO UPDATE SET body=excluded.body", game,
        stored_text(s));
    transaction.commit();
  }
  return view(table);
}

}  // namespace zivora::scoreboard
