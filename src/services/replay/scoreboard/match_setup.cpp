// The setup of a two-player match. On a board that is not configured it
// starts the match; on a configured one it edits the running match, and
// refuses what only a new match may change (handicap, first turn, and the
// mode, participation or several races while anything is scored).
#include "services/replay/scoreboard/board_rules.h"

namespace zivora::scoreboard {
namespace {

// Two entries, each white or yellow and not equal, leave exactly one of each colour; white twice
// fails only at the last comparison.
bool valid_balls(const json::Value& balls) {
  if (!balls.is_array() || balls.size() != 2) return false;
  for (const json::Value& ball : balls) {
    if (ball != "white" && ball != "yellow") return false;
  }
  return balls[0] != balls[1];
}

}  // namespace

void setup_match(json::Value& s, const json::Value& body, double now) {
  // Taken before `configured` is set below; it decides between starting a match and editing one
  // for the rest of the function.
  const bool fresh = !configured(s);
  if (survival_mode(s.at("mode")) && !fresh)
    throw error(409, "Inicia una nueva partida antes de cambiar la modalidad");
  const json::Value mode = member_or(body, "mode", nullptr);
  // Unlike most settings, an absent `target` does not fall back to the stored one but to 0, no
  // target, so an edit that keeps the target has to send it. `mode` and `names` have no fallback
  // and are required.
  const json::Value target = member_or(body, "target", 0);
  json::Value balls = member_or(body, "balls", s.at("balls"));
  if (!valid_balls(balls))
    throw error(422, "Asigna una bola blanca y una amarilla a jugadores distintos");
  const auto names = valid_names(member_or(body, "names", nullptr), 2);
  if (!is_mode(mode) || !names) throw error(422, "Modalidad o nombres inválidos");

  const json::Value participation = member_or(body, "participation", s.at("participation"));
  if (participation != "individual" && participation != "teams")
    throw error(422, "Elige individual o equipos");
  // Individual play stores empty member lists, so changing from teams to individual drops the team
  // members.
  json::Value members = empty_arrays(2);
  if (participation == "teams") {
    auto teams = valid_teams(member_or(body, "members", s.at("members")));
    if (!teams) throw error(422, "Escribe los dos integrantes de cada equipo");
    members = std::move(*teams);
  }
  // A handicap counts as scored, because it is copied into `scores` at the start: with 5 and 0 the
  // mode is fixed before the first shot.
  const bool scored = any_nonzero(s.at("scores")) || any_nonzero(s.at("races"));
  if (participation != s.at("participation") && (scored || s.at("pendingRun") != 0))
    throw error(409, "Inicia una nueva partida antes de cambiar entre individual y equipos");
  if (!integer_in(target, 0, 9999))
    throw error(422, "Meta entre 0 y 9999; cero significa sin meta");
  const json::Value races =
      member_or(body, "multipleRaces", s.value("multipleRaces", json::Value(false)));
  if (!races.is_boolean()) throw error(422, "Indica si jugarán varias carreras");
  // The range check on `target` above makes this dereference valid. Several races need a target of
  // at least 1, since 0 means that there is none.
  if (races == true && *integer(target) < 1) throw error(422, "Configura la meta de cada carrera");
  if (races == false && any_nonzero(s.at("races")))
    throw error(409, "Inicia una nueva partida antes de quitar las carreras acumuladas");
  if (mode != s.at("mode") && scored)
    throw error(409, "Inicia una nueva partida antes de cambiar la modalidad");

  const json::Value handicap = member_or(body, "startingScores", s.at("startingScores"));
  const json::Value shot = member_or(body, "shotSeconds", s.at("shotSeconds"));
  if (!handicap.is_array() || handicap.size() != 2 || !integer_in(handicap[0], 0, 9999) ||
      !integer_in(handicap[1], 0, 9999))
    throw error(422, "Puntos iniciales entre 0 y 9999");
  if (!integer_in(shot, 0, 600)) throw error(422, "Tiempo por tiro entre 0 y 600 segundos");
  // An edit passes by leaving `startingScores` out or by repeating the stored values.
  if (!fresh && handicap != s.at("startingScores"))
    throw error(409, "Inicia una nueva partida para cambiar el hándicap");
  // Compared while `s` still holds the old values. Changing only names or the target leaves the
  // clock alone; going from 40 to 45 seconds, or to another mode, restarts it.
  const bool new_clock = fresh || shot != s.at("shotSeconds") || mode != s.at("mode");
  // When absent this is the current turn, so an edit that leaves it out does not disturb whose
  // turn it is.
  const json::Value first = member_or(body, "initialTurn", s.at("turn"));
  if (!two_player_index(first)) throw error(422, "Selecciona quién ganó el lag");
  if (!fresh && first != s.at("turn"))
    throw error(409, "El primer turno solo se elige al comenzar una partida");
  const json::Value ivory =
      member_or(body, "lagWinnerIvory", s.value("lagWinnerIvory", json::Value(false)));
  if (!ivory.is_boolean()) throw error(422, "Indica si el ganador del lag usará la bola marfil");
  // Replaces the `balls` of the request, and only when the match starts; a later edit takes the
  // balls as given or as stored.
  if (fresh && has_cue_balls(mode) && ivory == true) {
    // The lag winner plays the white ball.
    balls = first == 0 ? json::Value{"white", "yellow"} : json::Value{"yellow", "white"};
  }
  s["lagWinnerIvory"] = has_cue_balls(mode) ? ivory : json::Value(false);
  // The last check of the body, ahead of nearly all the writes. The exception is `lagWinnerIvory`
  // just above, which the frame's rollback covers if this throws.
  auto [countries, member_countries] = player_countries(body, s, 2, participation == "teams");

  s["mode"] = mode;
  s["configured"] = true;
  s["balls"] = balls;
  s["multipleRaces"] = races;
  s["names"] = *names;
  s["target"] = target;
  s["shotSeconds"] = shot;
  s["participation"] = participation;
  s["members"] = members;
  s["countries"] = std::move(countries);
  s["memberCountries"] = std::move(member_countries);
  // From here on the values belong to a new match; an edit must not reach them, or it would wipe
  // the running score.
  if (fresh) {
    s["initialTurn"] = first;
    s["turn"] = first;
    s["scores"] = handicap;
    s["startingScores"] = handicap;
    // Kept apart from startingScores, which a won race clears, so that a
    // restart of the match brings the handicap back.
    s["handicap"] = handicap;
    // The handicap enters the score but not these lists: a start at 10 to 0 still has 0 confirmed
    // points for both players.
    for (const char* list : {"turns", "confirmedPoints", "bestRuns", "pendingPoints"})
      s[list] = zeros(2);
    s["pendingRun"] = 0;
    s["extensionsUsed"] = zeros(2);
    // The start time is kept only for a mode with innings and when the request itself names the
    // first turn; the fallback to the stored turn does not count, and the field is then null.
    s["matchStartedAt"] =
        has_innings(mode) && body.contains("initialTurn") ? json::Value(now) : json::Value();
  }
  // Comes last because `reset_clock` is given only the board and the time, so the new
  // `shotSeconds` and `mode` must already be in `s`.
  if (new_clock) reset_clock(s, now);
}

}  // namespace zivora::scoreboard
