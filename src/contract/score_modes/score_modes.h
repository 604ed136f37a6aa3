#pragma once
// The scoreboard's game modes, one row of traits each. The replay service's
// scoreboard plays and shows a board by its mode's row and serves the rows
// to the score page; the table server's OBS adapter reads the board it
// fetches from there by the same rows.
#include "common/json.h"

namespace zivora::score_modes {

// How the players of a mode meet.
enum class Family {
  duel,      // two players or two teams, toward a target and in races
  survival,  // 2 to 10 players in a drawn order, holding points or lives
};

// What a mode adds to counting points or games.
struct Options {
  // Runs are entered as a series and closed as innings, which give the
  // innings count, averages, best runs and the match's running time.
  bool innings = false;
  // Each player plays a white or a yellow cue ball; the lag winner may take
  // the white.
  bool cue_balls = false;
};

struct GameMode {
  const char* key;
  const char* name;  // as the score view and the page show it
  Family family;
  const char* unit;  // what the scores count
  Options options;
};

// Carom counts its innings and plays white and yellow cue balls.
inline constexpr Options kCaromOptions{.innings = true, .cue_balls = true};

// In the order every list of games is given.
inline constexpr GameMode kModes[] = {
    {"carambola", "Carambola · puntos", Family::duel, "puntos", kCaromOptions},
    {"pool8", "Bola 8 · partidas", Family::duel, "partidas", {}},
    {"pool9", "Bola 9 · partidas", Family::duel, "partidas", {}},
    {"pool10", "Bola 10 · partidas", Family::duel, "partidas", {}},
    {"pool", "Pool · puntos", Family::duel, "puntos", {}},
    {"killer", "Supervivencia (Carambola)", Family::survival, "puntos", {}},
};

// The row of a mode's key; nullptr for anything else, a value that is not a
// text included.
const GameMode* find_mode(const json::Value& key);

}  // namespace zivora::score_modes
