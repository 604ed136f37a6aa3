// The public view: the one JSON answer of a game that the score page, the
// table screens and the OBS adapter read, computed afresh from the stored
// board at every request; and the race-winner rule it reports.
#include <algorithm>
#include <charconv>

#include "platform/errors.h"
#include "services/replay/scoreboard/board_rules.h"
#include "services/replay/scoreboard/scoreboard.h"

namespace zivora::scoreboard {
namespace {

// Points per inning to 3 decimals, rounded from the exact value of the
// double quotient with ties to even: 5 in 16 gives 0.312.
json::Value average(std::int64_t points, std::int64_t turns) {
  if (turns == 0) return 0;
  const double quotient = double(points) / double(turns);
  char text[64];
  const auto written =
      std::to_chars(text, text + sizeof text, quotient, std::chars_format::fixed, 3);
  double rounded = 0;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

const score_modes::GameMode& known_mode(const json::Value& mode) {
  if (const score_modes::GameMode* known = score_modes::find_mode(mode)) return *known;
  throw InvalidValue("stored board of an unknown game mode");
}

// A survival game of lives counts lives, whatever its mode counts.
const char* unit(const score_modes::GameMode& mode, const json::Value& s) {
  if (mode.family == score_modes::Family::survival &&
      s.value("killerRule", json::Value()) == "lives")
    return "vidas";
  return mode.unit;
}

}  // namespace

int race_winner(const json::Value& s) {
  if (survival_mode(s.at("mode"))) return -1;
  if (!configured(s)) return -1;
  if (!json::truthy(s.value("multipleRaces", json::Value(false)))) return -1;
  const json::Value& target = s.at("target");
  if (target < 1) return -1;
  const json::Value& scores = s.at("scores");
  for (int i : {0, 1}) {
    if (scores.at(i) >= target && scores.at(i) > scores.at(1 - i)) return i;
  }
  return -1;
}

json::Value Scoreboard::view(const std::string& table) const {
  const std::string game = scope(table);
  json::Value s;
  {
    sqlite::Connection connection = db();
    s = read(connection, game);
  }
  const std::size_t count = player_count(s);
  const json::Value& stored_turns = s.at("turns");
  json::Value turns = stored_turns;
  json::Value points = s.at("confirmedPoints");
  json::Value best = s.at("bestRuns");
  if (has_innings(s.at("mode"))) {
    // The open inning counts as played while it holds points.
    const json::Value& pending = s.at("pendingPoints");
    for (std::size_t i = 0; i < count; ++i) {
      std::int64_t run = pending.at(i).get<std::int64_t>();
      if (s.at("turn") == i) run += s.at("pendingRun").get<std::int64_t>();
      if (run > 0) turns.at(i) = turns.at(i).get<std::int64_t>() + 1;
      points.at(i) = points.at(i).get<std::int64_t>() + run;
      best.at(i) = std::max(best.at(i).get<std::int64_t>(), run);
    }
  }

  json::Value answer = s;
  answer["statisticsVisible"] = has_innings(s.at("mode")) && s.at("matchType") != "normal";
  answer["turnRequired"] = tournament(s);
  answer["raceWinner"] = race_winner(s);
  answer["races"] = s.value("races", zeros(2));
  answer["multipleRaces"] = s.value("multipleRaces", json::Value(false));
  answer["configured"] = s.value("configured", json::Value(false));
  answer["scope"] = game;
  answer["tableId"] = table;
  const score_modes::GameMode& mode = known_mode(s.at("mode"));
  answer["modeName"] = mode.name;
  answer["unit"] = unit(mode, s);
  answer["completedTurns"] = stored_turns;
  answer["turns"] = turns;
  answer["bestRuns"] = best;
  if (!stored_turns.is_array() || stored_turns.empty())
    throw InvalidValue("stored board without turns");
  std::int64_t fewest = stored_turns.at(0).get<std::int64_t>();
  for (const json::Value& entry : stored_turns)
    fewest = std::min(fewest, entry.get<std::int64_t>());
  answer["innings"] = fewest + 1;
  json::Value averages = json::Value::array();
  for (std::size_t i = 0; i < count; ++i)
    averages.push_back(average(points.at(i).get<std::int64_t>(), turns.at(i).get<std::int64_t>()));
  answer["averages"] = averages;
  answer["clockRemaining"] = clock_remaining(s, now_());
  answer["serverNow"] = now_();
  answer["tablePreferences"] = preferences(table);
  return answer;
}

}  // namespace zivora::scoreboard
