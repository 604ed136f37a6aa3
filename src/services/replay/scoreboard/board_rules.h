#pragma once
// The rules that change a board record in memory, inside the action frame's
// transaction (score_actions.cpp). Each works on the board `s` in place and
// refuses by throwing the scoreboard's error; the frame then rolls the whole
// action back, so a rule may leave `s` half changed when it throws. `now` is
// the wall-clock time of the action, in Unix seconds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "contract/score_modes/score_modes.h"
#include "services/replay/replay_core/replay_error.h"

namespace zivora::scoreboard {

// A refusal of the scoreboard: the replay service answers it with the status
// and {"error": message}.
replay::ReplayError error(int status, const std::string& message);

// --- vocabulary and storage (score_store.cpp) -------------------------------

// The most points, races or lives a player's entry on a board may reach.
inline constexpr std::int64_t kMaxScore = 9999;
// The variants of the survival game, the first the default, with the name
// the board shows, the choice the setup offers and the points or lives each
// player starts with unless the setup says otherwise.
struct KillerRule {
  const char* key;
  const char* name;
  const char* choice;
  std::int64_t initial;
};
inline constexpr KillerRule kKillerRules[] = {
    {"survival", "Supervivencia", "Supervivencia (acierto suma y descuenta)", 30},
    {"independent", "Puntos independientes", "Puntos independientes", 0},
    {"lives", "Vidas", "Vidas", 3}};
inline constexpr const char* kTableTypes[] = {"carambola", "pool", "mixed"};

// A key of the game modes (score_modes::kModes).
bool is_mode(const json::Value& value);
// Stored bodies: ", " and ": ", everything outside ASCII escaped.
std::string stored_text(const json::Value& record);
// A stored body back as a JSON object; InvalidValue for anything else.
json::Value stored_object(const std::string& text);

// --- values as the score requests define them ------------------------------

// A JSON number without fraction or exponent within 64 bits; booleans never.
std::optional<std::int64_t> integer(const json::Value& value);
bool integer_in(const json::Value& value, std::int64_t low, std::int64_t high);
// A player index given as the integer 0 or 1.
std::optional<int> two_player_index(const json::Value& value);
// The body's member, or `fallback` when the body has no such key (a key
// present with null is not absent).
json::Value member_or(const json::Value& body, const char* key, const json::Value& fallback);
json::Value zeros(std::size_t count);
json::Value empty_arrays(std::size_t count);
// The number of players of a board: the entries of `names`.
std::size_t player_count(const json::Value& s);
// Whether any entry of a per-player list is other than 0.
bool any_nonzero(const json::Value& list);
// A match has been set up on the board (absent counts as not).
bool configured(const json::Value& s);
bool tournament(const json::Value& s);
// `mode` is the key of a game mode of the survival family, or of one with
// innings or with cue balls; anything else, a stored board's unknown mode
// included, is none of these.
bool survival_mode(const json::Value& mode);
bool has_innings(const json::Value& mode);
bool has_cue_balls(const json::Value& mode);

// --- names (players.cpp) ---------------------------------------------------

// A valid name: a text without characters below code 32, 1 to 40 code
// points once Unicode white space is trimmed at both ends; its trimmed form.
std::optional<std::string> valid_name(const json::Value& value);
// The trimmed names of a list of exactly `count` valid names.
std::optional<json::Value> valid_names(const json::Value& list, std::size_t count);
// Two teams of exactly two valid names each, trimmed.
std::optional<json::Value> valid_teams(const json::Value& members);

// --- players, teams and flags (players.cpp) --------------------------------

void update_players(json::Value& s, const json::Value& body);
// The checked `countries` and `memberCountries` for `count` players; 422
// with the refusal's text.
std::pair<json::Value, json::Value> player_countries(const json::Value& body,
                                                     const json::Value& state, std::size_t count,
                                                     bool team = false);

// --- match type and shot clock (shot_clock.cpp) ----------------------------

void configure_match_type(json::Value& s, const json::Value& body);
void reset_clock(json::Value& s, double now, bool running = true);
// Seconds left at `now`, never below 0: an integer 0 once the time is up,
// the stored kind of `remaining` while stopped, a fraction while running.
json::Value clock_remaining(const json::Value& s, double now);
void clock_action(json::Value& s, const json::Value& body, double now);

// --- two-player games (match_setup.cpp, carom_pool_scoring.cpp) ------------

void setup_match(json::Value& s, const json::Value& body, double now);
// point, series, turn, confirm_turn, select_turn, best_run, finish_race.
void score_action(json::Value& s, const std::string& action, const json::Value& body, double now);
// 0 or 1 for the player who has won the current race, -1 for nobody.
int race_winner(const json::Value& s);

// --- survival (survival.cpp) -----------------------------------------------

void setup_killer(json::Value& s, const json::Value& body, double now);
void killer_action(json::Value& s, const std::string& action, const json::Value& body, double now);
std::vector<std::size_t> killer_alive(const json::Value& s);
void killer_update(json::Value& s, double now);
void killer_next(json::Value& s);

}  // namespace zivora::scoreboard
