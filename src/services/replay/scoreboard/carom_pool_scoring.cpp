// Scoring of the two-player games. Carom keeps innings, confirmed points,
// best runs and the run being entered; the pool modes only count and pass
// the turn. A tournament lets only the player at the table score.
#include <algorithm>

#include "services/replay/scoreboard/board_rules.h"

namespace zivora::scoreboard {
namespace {

// Reads one player's number from a per-player list; a missing list or an index past its end throws
// instead of counting as 0.
std::int64_t entry(const json::Value& s, const char* list, std::size_t index) {
  return s.at(list).at(index).get<std::int64_t>();
}

void set_entry(json::Value& s, const char* list, std::size_t index, std::int64_t value) {
  s.at(list).at(index) = value;
}

// Scores move one step at a time. An empty optional differs from both -1 and 1, so a missing or
// non-integer `delta` ends in the same nullopt as a 2.
std::optional<int> delta_of(const json::Value& body) {
  const auto delta = integer(member_or(body, "delta", nullptr));
  if (delta != -1 && delta != 1) return std::nullopt;
  return int(*delta);
}

std::size_t at_table(const json::Value& s) { return s.at("turn").get<std::size_t>(); }

// Closes the inning of the player at the table: the run goes into the
// score and the statistics, an inning without points counts too.
void close_carom_turn(json::Value& s) {
  const std::size_t player = at_table(s);
  const std::int64_t pending = s.at("pendingRun").get<std::int64_t>();
  // Checked before the first write. Only `pendingRun` can push the score over the limit here,
  // since `pendingPoints` are already in it.
  if (entry(s, "scores", player) + pending > kMaxScore)
    throw error(422, "Límite de puntos alcanzado");
  // An inning's points come from two places: `series` collects them in `pendingRun` without
  // touching the score, while `point` adds them to the score at once and notes them in
  // `pendingPoints`. The run is their sum, but the score takes only the first. With score 10,
  // pendingRun 3 and pendingPoints 2, the score becomes 13, and 5 goes to the confirmed points and
  // is compared with the best run.
  const std::int64_t run = pending + entry(s, "pendingPoints", player);
  set_entry(s, "scores", player, entry(s, "scores", player) + pending);
  set_entry(s, "confirmedPoints", player, entry(s, "confirmedPoints", player) + run);
  set_entry(s, "turns", player, entry(s, "turns", player) + 1);
  set_entry(s, "bestRuns", player, std::max(entry(s, "bestRuns", player), run));
  s["pendingRun"] = 0;
  set_entry(s, "pendingPoints", player, 0);
}

void point(json::Value& s, const json::Value& body, double now) {
  const auto player = two_player_index(member_or(body, "player", nullptr));
  const auto delta = delta_of(body);
  if (!player || !delta) throw error(422, "Puntuación inválida");
  if (tournament(s) && s.at("turn") != *player)
    throw error(409, "Debe pasar el turno antes de anotar al otro jugador");
  // With nothing pending, the point to take away would belong to an inning already closed into
  // `confirmedPoints`, `turns` and `bestRuns`, which this action does not change.
  if (tournament(s) && has_innings(s.at("mode")) && *delta == -1 &&
      entry(s, "pendingPoints", *player) == 0)
    throw error(409, "Usa Deshacer para corregir una entrada anterior");
  const std::int64_t before = entry(s, "scores", *player);
  // At either end of the range the score stays put and `after - before` is 0, so a +1 at 9999 adds
  // nothing to the pending points either.
  const std::int64_t after = std::clamp<std::int64_t>(before + *delta, 0, kMaxScore);
  set_entry(s, "scores", *player, after);
  if (!has_innings(s.at("mode"))) return;
  set_entry(s, "pendingPoints", *player,
            std::max<std::int64_t>(0, entry(s, "pendingPoints", *player) + after - before));
  // Only a point gained by the player at the table restarts the shot clock; a correction, or a
  // point for the other player, leaves it as it is.
  if (s.at("turn") == *player && *delta == 1) reset_clock(s, now);
}

// Changes only the run being entered; the score follows when the turn is closed.
void series(json::Value& s, const json::Value& body, double now) {
  if (!has_innings(s.at("mode"))) throw error(409, "La serie por turno corresponde a carambola");
  const auto delta = delta_of(body);
  if (!delta) throw error(422, "Serie inválida");
  // The run is held to what the score can still take. At score 9998 the room is 1, so a second +1
  // leaves `pendingRun` at 1; a -1 at 0 stays at 0.
  const std::int64_t room = kMaxScore - entry(s, "scores", at_table(s));
  const std::int64_t run = s.at("pendingRun").get<std::int64_t>() + *delta;
  s["pendingRun"] = std::max<std::int64_t>(0, std::min(room, run));
  if (*delta == 1) reset_clock(s, now);
}

void pass_turn(json::Value& s, const std::string& action, double now) {
  // The inning must be closed before `turn` flips, because `close_carom_turn` credits whoever
  // `turn` names. Both actions do the same in a mode with innings; elsewhere only the plain `turn`
  // is accepted.
  if (has_innings(s.at("mode"))) {
    close_carom_turn(s);
  } else if (action == "confirm_turn") {
    throw error(409, "Confirma series solo en carambola");
  }
  s["turn"] = 1 - s.at("turn").get<std::int64_t>();
  reset_clock(s, now);
}

void select_turn(json::Value& s, const json::Value& body, double now) {
  const json::Value& chosen = member_or(body, "player", nullptr);
  // In a tournament the only choice that gets past this is the player already at the table; a
  // missing `player` is null and is refused here too.
  if (tournament(s) && chosen != s.at("turn"))
    throw error(409, "En Torneo usa Pasar turno para cerrar la entrada");
  const auto player = two_player_index(chosen);
  if (survival_mode(s.at("mode")) || !player) throw error(422, "Jugador inválido");
  // Moving to the other player closes the inning as passing the turn does. Choosing the same
  // player again closes nothing, so a run still being entered is refused below rather than left
  // half done.
  if (has_innings(s.at("mode")) && s.at("turn") != *player) {
    close_carom_turn(s);
    reset_clock(s, now);
  } else if (s.at("pendingRun") != 0) {
    throw error(409, "Guarda o corrige la serie pendiente antes de marcar otro turno");
  }
  s["turn"] = *player;
}

// A correction by hand: it replaces the stored value, even with a lower one, and a later inning
// raises it again only by exceeding it.
void best_run(json::Value& s, const json::Value& body) {
  const auto player = two_player_index(member_or(body, "player", nullptr));
  const json::Value value = member_or(body, "value", nullptr);
  if (!has_innings(s.at("mode")) || !player || !integer_in(value, 0, kMaxScore))
    throw error(422, "Mejor serie entre 0 y 9999 para un jugador de carambola");
  set_entry(s, "bestRuns", *player, *integer(value));
}

void finish_race(json::Value& s, const json::Value& body, double now) {
  if (!json::truthy(s.value("multipleRaces", json::Value(false))))
    throw error(409, "Activa la opción de varias carreras");
  const auto player = two_player_index(member_or(body, "player", nullptr));
  if (!player) throw error(422, "Jugador inválido");
  // `race_winner` gives -1 while nobody has won, which matches neither player, so an undecided
  // race is refused as well.
  if (race_winner(s) != *player)
    throw error(409, "El ganador debe alcanzar la meta del race y llevar ventaja");
  if (entry(s, "races", *player) >= kMaxScore) throw error(409, "Límite de races alcanzado");
  set_entry(s, "races", *player, entry(s, "races", *player) + 1);
  // The winner of a race breaks in the next one, and the handicap applied to
  // the first race only.
  for (const char* list :
       {"scores", "startingScores", "turns", "confirmedPoints", "bestRuns", "pendingPoints"})
    s[list] = zeros(2);
  s["pendingRun"] = 0;
  s["turn"] = *player;
  s["extensionsUsed"] = zeros(player_count(s));
  reset_clock(s, now);
}

}  // namespace

// Dispatches by name; an action not listed here leaves the board unchanged without an error.
void score_action(json::Value& s, const std::string& action, const json::Value& body, double now) {
  if (action == "best_run") {
    best_run(s, body);
  } else if (action == "select_turn") {
    select_turn(s, body, now);
  } else if (action == "point") {
    point(s, body, now);
  } else if (action == "series") {
    series(s, body, now);
  } else if (action == "turn" || action == "confirm_turn") {
    pass_turn(s, action, now);
  } else if (action == "finish_race") {
    finish_race(s, body, now);
  }
}

}  // namespace zivora::scoreboard
