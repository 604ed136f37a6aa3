// The survival game: 2 to 10 players shoot in an order drawn at random and
// hold points or lives; under "survival" and "lives" a player at 0 is out
// and the last one left wins, under "independent" nobody is ever out.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include "common/case_fold.h"
#include "common/random.h"
#include "platform/errors.h"
#include "services/replay/scoreboard/board_rules.h"

namespace zivora::scoreboard {
namespace {

// A uniform draw from 0 to bound - 1 out of the system's cryptographic
// generator, rejecting the values that would favour the small results.
std::uint32_t random_below(std::uint32_t bound) {
  const std::uint64_t span = std::uint64_t(1) << 32;
  // For a bound of 6 the remainder of 2^32 is 4, so the limit is 4294967292 and the top four
  // values are drawn again. The span needs 64 bits, and the bound must not be 0.
  const std::uint64_t limit = span - span % bound;
  for (;;) {
    const std::string bytes = random_bytes(4);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    if (value < limit) return value % bound;
  }
}

// Gives a null pointer for a key that matches no rule, which setup_killer() turns into a refusal.
const KillerRule* find_rule(const json::Value& key) {
  for (const KillerRule& rule : kKillerRules) {
    if (key == rule.key) return &rule;
  }
  return nullptr;
}

// The request's value, else the board's, else the fallback.
json::Value setting(const json::Value& body, const json::Value& s, const char* key,
                    const json::Value& fallback) {
  return member_or(body, key, member_or(s, key, fallback));
}

bool still_in(const json::Value& s, std::size_t player) {
  const auto alive = killer_alive(s);
  return std::find(alive.begin(), alive.end(), player) != alive.end();
}

std::int64_t score_of(const json::Value& s, std::size_t player) {
  return s.at("scores").at(player).get<std::int64_t>();
}

// The draw may be repeated until the first recorded play sets killerStarted. It hands the turn to
// the first player drawn and leaves the clock stopped at the full shot time.
void killer_draw(json::Value& s, double now) {
  if (json::truthy(s.value("killerStarted", json::Value(false))))
    throw error(409, "El sorteo ya no se puede repetir después de comenzar a jugar");
  std::vector<std::size_t> order(player_count(s));
  std::iota(order.begin(), order.end(), std::size_t(0));
  // Each place, from the last down, is swapped with a random one at or before it, which makes all
  // orders equally likely. Three players take a draw from 0 to 2 and then one from 0 to 1.
  for (std::size_t i = order.size(); i > 1; --i)
    std::swap(order[i - 1], order[random_below(std::uint32_t(i))]);
  s["killerOrder"] = order;
  s["killerDrawn"] = true;
  s["turn"] = s["killerOrder"].at(0);
  reset_clock(s, now, false);
}

// Hits are applied one at a time because each can put players out and so change who pays the next.
// With scores 5, 2, 1, a reward of 3 and a penalty of 1, the first hit by player 0 gives 8, 1, 0
// and the second 11, 0, 0. That decides the game, so a third hit is refused, with the first two
// already applied to s.
void killer_hit(json::Value& s, std::size_t player, const json::Value& body, double now) {
  const json::Value count = member_or(body, "count", 1);
  if (s.at("killerRule") != "survival" || s.at("turn") != player)
    throw error(409, "Solo quien tiene el turno puede registrar un acierto de supervivencia");
  if (!integer_in(count, 1, 5)) throw error(422, "Registra entre 1 y 5 aciertos");
  const std::int64_t reward = s.at("killerReward").get<std::int64_t>();
  const std::int64_t penalty = s.at("killerPenalty").get<std::int64_t>();
  for (std::int64_t hit = 0; hit < *integer(count); ++hit) {
    if (!s.value("killerWinner", json::Value()).is_null())
      throw error(409, "El último acierto termina la partida; registra menos aciertos");
    if (score_of(s, player) + reward > kMaxScore) throw error(422, "Límite de puntos alcanzado");
    // The list is taken before this hit changes any score, so everyone still in at that point
    // pays. Players already out are not touched.
    for (std::size_t other : killer_alive(s)) {
      const std::int64_t score = score_of(s, other);
      s["scores"].at(other) =
          other == player ? score + reward : std::max<std::int64_t>(0, score - penalty);
    }
    // Sets killerWinner, which the next pass of the loop tests. The shooter has just gained points
    // and is still in, so the turn does not move.
    killer_update(s, now);
  }
}

void killer_point(json::Value& s, std::size_t player, const json::Value& body, double now) {
  const auto delta = integer(member_or(body, "delta", nullptr));
  // A missing or non-integer delta leaves the optional empty, which differs from both values and
  // is refused here too.
  if (delta != -1 && delta != 1) throw error(422, "Puntuación inválida");
  const json::Value& rule = s.at("killerRule");
  if (rule == "survival")
    throw error(409, "Usa Acierto para aplicar los puntos de supervivencia a todos los jugadores");
  if (rule == "lives" && *delta == 1) throw error(409, "Para corregir una vida usa Deshacer");
  // A point taken from a player at 0 leaves 0, and one added at kMaxScore changes nothing.
  s["scores"].at(player) = std::clamp<std::int64_t>(score_of(s, player) + *delta, 0, kMaxScore);
  // Under "lives" this step may have taken a last life, so the winner and the turn have to be
  // worked out again.
  killer_update(s, now);
}

}  // namespace

// Serves both the first setup and later edits. On a configured board the scores, the order and the
// turn stay, and the request may change names, countries and the shot time. The request's own
// values are checked before the first write to s.
void setup_killer(json::Value& s, const json::Value& body, double now) {
  const json::Value mode = body.at("mode");
  const json::Value sent = member_or(body, "names", nullptr);
  const json::Value rule = setting(body, s, "killerRule", kKillerRules[0].key);
  const std::size_t count = sent.is_array() ? sent.size() : 0;
  // A value that is not an array counts as 0 names and is refused without reaching valid_names().
  const auto names = count >= 2 && count <= 10 ? valid_names(sent, count) : std::nullopt;
  if (!names) throw error(422, "Supervivencia necesita de 2 a 10 jugadores con nombre");
  std::set<std::string> folded;
  for (const json::Value& name : *names) {
    // Names are compared after case folding, so "Ana" and "ANA" count as the same player.
    if (!folded.insert(case_folded(name.get<std::string>())).second)
      throw error(422, "Usa un nombre distinto para cada jugador");
  }
  const KillerRule* known_rule = find_rule(rule);
  if (!known_rule) throw error(422, "Elige una variante de Supervivencia");
  // The rule's own starting value applies only when neither the request nor the board holds one.
  const json::Value initial = setting(body, s, "killerInitial", known_rule->initial);
  const json::Value reward = setting(body, s, "killerReward", 3);
  const json::Value penalty = setting(body, s, "killerPenalty", 1);
  const json::Value shot = member_or(body, "shotSeconds", s.at("shotSeconds"));
  // Only "independent" may start at 0, because under the other rules a player at 0 is already out.
  if (!integer_in(initial, rule == "independent" ? 0 : 1, kMaxScore))
    throw error(422, "Revisa los puntos o vidas iniciales de Supervivencia");
  if (!integer_in(reward, 1, 99) || !integer_in(penalty, 1, 99))
    throw error(422, "Ganancia y descuento deben ser de 1 a 99");
  if (!integer_in(shot, 0, 600)) throw error(422, "Tiempo por tiro entre 0 y 600 segundos");

  if (configured(s)) {
    const auto same = [&](const char* key, const json::Value& value) {
      return s.value(key, json::Value()) == value;
    };
    // Values left out of the request were filled from the board above and so compare equal. Only
    // an explicit change is refused.
    if (s.at("mode") != mode || player_count(s) != count || !same("killerRule", rule) ||
        !same("killerInitial", initial) || !same("killerReward", reward) ||
        !same("killerPenalty", penalty))
      throw error(409,
                  "Inicia una nueva partida antes de cambiar la variante, cantidad o puntos "
                  "iniciales de Supervivencia");
  } else {
    // The initial state of a game: everyone holds the starting value, and killer_action() takes
    // nothing but a draw until killerDrawn is set.
    s["mode"] = mode;
    s["scores"] = json::Value(count, initial);
    s["startingScores"] = json::Value(count, initial);
    for (const char* list : {"races", "turns", "confirmedPoints", "bestRuns"})
      s[list] = zeros(count);
    s["turn"] = 0;
    s["pendingRun"] = 0;
    s["killerRule"] = rule;
    s["killerInitial"] = initial;
    s["killerReward"] = reward;
    s["killerPenalty"] = penalty;
    s["killerOrder"] = json::Value::array();
    s["killerDrawn"] = false;
    s["killerStarted"] = false;
    s["killerWinner"] = nullptr;
  }
  auto [countries, member_countries] = player_countries(body, s, count);
  // Must be compared before the new shot time is stored below, while the reset must follow the
  // store, since reset_clock() reads the time from s. An edit that only changes a name leaves the
  // clock alone.
  const bool shot_changed = shot != s.at("shotSeconds");
  s["mode"] = mode;
  s["configured"] = true;
  s["names"] = *names;
  s["participation"] = "individual";
  s["members"] = empty_arrays(count);
  s["countries"] = std::move(countries);
  s["memberCountries"] = std::move(member_countries);
  s["multipleRaces"] = false;
  s["target"] = 0;
  s["shotSeconds"] = shot;
  if (shot_changed) reset_clock(s, now, false);
}

// Before the draw the only action accepted is the draw itself. Once there is a winner the turn,
// hits and points are refused, and a new draw is refused as well because killerStarted is set by
// then.
void killer_action(json::Value& s, const std::string& action, const json::Value& body, double now) {
  if (action == "killer_draw") {
    killer_draw(s, now);
    return;
  }
  if (!json::truthy(s.value("killerDrawn", json::Value(false))))
    throw error(409, "Sortea quién tira primero antes de anotar");
  if (!s.value("killerWinner", json::Value()).is_null())
    throw error(409, "La partida terminó; puedes deshacer la última jugada o iniciar una nueva");
  if (action == "turn") {
    // The turn is counted for the player who is leaving the table, so this has to come before
    // killer_next() changes s["turn"].
    json::Value& turns = s.at("turns").at(s.at("turn").get<std::size_t>());
    turns = turns.get<std::int64_t>() + 1;
    s["killerStarted"] = true;
    killer_next(s);
    reset_clock(s, now);
    return;
  }
  const json::Value chosen = member_or(body, "player", nullptr);
  if (!integer_in(chosen, 0, std::int64_t(player_count(s)) - 1))
    throw error(422, "Jugador inválido");
  const auto player = std::size_t(*integer(chosen));
  if (!still_in(s, player)) throw error(409, "Este jugador ya está eliminado");
  if (action == "killer_hit") {
    killer_hit(s, player, body, now);
  } else if (action == "point") {
    killer_point(s, player, body, now);
  } else {
    throw error(403, "Acción de Supervivencia no permitida");
  }
  // Reached only when the hit or point was accepted, so a refused request does not close the draw.
  s["killerStarted"] = true;
}

// Gives player indexes in ascending order, not in shooting order. Under "independent" it lists all
// players whatever their scores.
std::vector<std::size_t> killer_alive(const json::Value& s) {
  std::vector<std::size_t> alive;
  if (s.at("killerRule") == "independent") {
    alive.resize(player_count(s));
    std::iota(alive.begin(), alive.end(), std::size_t(0));
    return alive;
  }
  const json::Value& scores = s.at("scores");
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores.at(i) > 0) alive.push_back(i);
  }
  return alive;
}

// Works the winner out afresh from the scores, so an earlier winner is cleared if more than one
// player is in. The turn moves on only if its holder is out, and a won game stops the clock.
void killer_update(json::Value& s, double now) {
  const auto alive = killer_alive(s);
  const bool winner = s.at("killerRule") != "independent" && alive.size() == 1;
  s["killerWinner"] = winner ? json::Value(alive.front()) : json::Value();
  const std::size_t turn = s.at("turn").get<std::size_t>();
  if (!alive.empty() && std::find(alive.begin(), alive.end(), turn) == alive.end()) killer_next(s);
  if (winner) reset_clock(s, now, false);
}

// Passes the turn to the next player in the drawn order who is still in. With the order 2, 0, 3,
// 1, the turn at 0 and player 3 out, it skips 3 and stops at 1.
void killer_next(json::Value& s) {
  const json::Value& order = s.at("killerOrder");
  const auto alive = killer_alive(s);
  if (order.empty() || alive.empty()) return;
  const auto position = std::find(order.begin(), order.end(), s.at("turn"));
  if (position == order.end()) throw InvalidValue("the player at the table is not in the order");
  const std::size_t p = std::size_t(position - order.begin());
  // Counting up to the full size brings the search back to the current player, so the last one
  // left keeps the turn.
  for (std::size_t k = 1; k <= order.size(); ++k) {
    const json::Value& next = order.at((p + k) % order.size());
    if (std::find(alive.begin(), alive.end(), next.get<std::size_t>()) != alive.end()) {
      s["turn"] = next;
      return;
    }
  }
}

}  // namespace zivora::scoreboard
