// Match type, shot clock and extensions. No timer runs: the clock record
// holds the seconds left at the moment it last started, and the time left
// is computed from the wall clock whenever someone asks.
#include <algorithm>

#include "common/random.h"
#include "services/replay/scoreboard/board_rules.h"

namespace zivora::scoreboard {
namespace {

// Arithmetic on JSON numbers that keeps an integer an integer, as the
// stored record and the view do.
json::Value plus(const json::Value& a, const json::Value& b) {
  if (a.is_number_integer() && b.is_number_integer())
    return a.get<std::int64_t>() + b.get<std::int64_t>();
  return a.get<double>() + b.get<double>();
}

// A stopped clock subtracts the integer 0 and so stays an integer, while a running one subtracts a
// double: 40 minus 12.5 gives 27.5.
json::Value minus(const json::Value& a, const json::Value& b) {
  if (a.is_number_integer() && b.is_number_integer())
    return a.get<std::int64_t>() - b.get<std::int64_t>();
  return a.get<double>() - b.get<double>();
}

// The first of the two unless the second is larger.
json::Value larger(const json::Value& a, const json::Value& b) { return b > a ? b : a; }

// The full length of the current period: never shorter than the shot time.
json::Value period_length(const json::Value& s, const json::Value& clock) {
  const json::Value& shot = s.at("shotSeconds");
  // After an extension the stored duration exceeds the shot time, so a 40 second shot extended by
  // 40 keeps 80 here.
  return larger(shot, member_or(clock, "duration", shot));
}

// A stopped record carries null in startedAt, and clock_remaining() then subtracts nothing, so
// remaining stands still until the next start.
json::Value clock_record(json::Value id, bool running, json::Value remaining, json::Value duration,
                         double now) {
  return {{"id", std::move(id)},
          {"running", running},
          {"remaining", std::move(remaining)},
          {"duration", std::move(duration)},
          {"startedAt", running ? json::Value(now) : json::Value()}};
}

}  // namespace

// Every check comes before the three writes at the end, so a refused request leaves s as it was.
// Values the request leaves out come from the board, and from 0 extensions of 40 seconds if the
// board has none.
void configure_match_type(json::Value& s, const json::Value& body) {
  const json::Value type = member_or(body, "matchType", s.value("matchType", json::Value()));
  if (!type.is_null() && type != "normal" && type != "tournament")
    throw error(422, "Elige Normal o Torneo");
  if (configured(s) && type != s.value("matchType", json::Value()))
    throw error(409, "Inicia una nueva partida para cambiar entre Normal y Torneo");
  const json::Value shot = member_or(body, "shotSeconds", s.at("shotSeconds"));
  // The shot time is only tested here, not stored. A tournament needs at least 1 second, since 0
  // means playing without a shot clock.
  if (type == "tournament" && !integer_in(shot, 1, 600))
    throw error(422, "En Torneo activa un tiempo por tiro de 1 a 600 segundos");
  const json::Value count =
      member_or(body, "extensionsPerPlayer", s.value("extensionsPerPlayer", json::Value(0)));
  const json::Value length =
      member_or(body, "extensionSeconds", s.value("extensionSeconds", json::Value(40)));
  if (!integer_in(count, 0, 10) || !integer_in(length, 1, 600))
    throw error(422, "Configura de 0 a 10 extensiones de 1 a 600 segundos");
  const json::Value used = s.value("extensionsUsed", zeros(player_count(s)));
  std::int64_t most = 0;
  for (const json::Value& entry : used) most = std::max(most, entry.get<std::int64_t>());
  // The limit is held against the player who used the most: with uses of 0, 2 and 1, a new count
  // of 1 is refused and 2 is accepted.
  if (configured(s) && *integer(count) < most)
    throw error(409, "No reduzcas las extensiones por debajo de las ya usadas");
  s["matchType"] = type;
  s["extensionsPerPlayer"] = count;
  s["extensionSeconds"] = length;
}

// Begins a new period under a fresh id with the full shot time. With a shot time of 0 the record
// is written stopped, whatever the caller asks.
void reset_clock(json::Value& s, double now, bool running) {
  const json::Value& shot = s.at("shotSeconds");
  s["shotClock"] = clock_record(uuid4_hex(), running && shot != 0, shot, shot, now);
}

// With 40 remaining and a start at 1000, the time left at 1012.5 is 27.5, and from 1040 on it is
// 0. A wall clock set back behind the start counts as no time passed, so it cannot lengthen the
// shot.
json::Value clock_remaining(const json::Value& s, double now) {
  const json::Value& clock = s.at("shotClock");
  json::Value elapsed = 0;
  const json::Value started = clock.value("startedAt", json::Value());
  if (json::truthy(clock.value("running", json::Value(false))) && !started.is_null())
    elapsed = std::max(0.0, now - started.get<double>());
  const json::Value left = minus(clock.value("remaining", json::Value(0)), elapsed);
  return left > 0 ? left : json::Value(0);
}

void clock_action(json::Value& s, const json::Value& body, double now) {
  if (s.at("shotSeconds") == 0) throw error(409, "Configura el tiempo por tiro");
  const json::Value command = member_or(body, "command", nullptr);
  // Held as a value and not as a reference, because the branches below assign s["shotClock"] while
  // they still read the old record.
  const json::Value clock = s.at("shotClock");
  if (command == "extension") {
    if (!s.contains("extensionsUsed")) s["extensionsUsed"] = zeros(player_count(s));
    // The extension is charged to the player whose turn it is, and the count rises only once the
    // limit has been checked.
    json::Value& used = s["extensionsUsed"].at(s.at("turn").get<std::size_t>());
    if (used >= s.value("extensionsPerPlayer", json::Value(0)))
      throw error(409, "Este jugador no tiene extensiones disponibles");
    const json::Value left = clock_remaining(s, now);
    const bool running = json::truthy(clock.value("running", json::Value(false)));
    const json::Value extension = s.value("extensionSeconds", json::Value(40));
    const json::Value duration = plus(period_length(s, clock), extension);
    used = used.get<std::int64_t>() + 1;
    // With 12 of 40 seconds left, an extension of 40 gives 52 remaining out of 80. A paused clock
    // stays paused, and the record gets a new id.
    s["shotClock"] = clock_record(uuid4_hex(), running, plus(left, extension), duration, now);
  } else if (command == "reset") {
    reset_clock(s, now, true);
  } else if (command == "pause" || command == "start") {
    const bool start = command == "start";
    const json::Value left = clock_remaining(s, now);
    if (start && left <= 0) throw error(409, "Reinicia el tiempo para otro tiro");
    // Pause and start keep the id, as the period is still the same one. Both store the time left
    // at this moment, so a start counts on from there.
    s["shotClock"] = clock_record(clock.value("id", json::Value("legacy")), start, left,
                                  period_length(s, clock), now);
  } else {
    throw error(422, "Control de tiempo inválido");
  }
}

}  // namespace zivora::scoreboard
