// The rules of each action, case by case: refusals leave the board and its
// revision as they were, setups keep or refuse what they may change, the
// names, flags and survival moves, and the view's figures.
#include <gtest/gtest.h>

#include "scoreboard/score_fixture.h"

namespace zivora::testing {
namespace {

// One request that must fail. The body leaves out scope and revision unless the case is about
// them, since act() supplies what is missing; a case that names them replaces those values.
struct Refusal {
  const char* name;
  json::Value body;
  // Status and message are both compared, because several rules share a status and only the text
  // tells which one answered.
  int status;
  const char* message;
};

// Gives the tests below a way to check refusals in bulk and two starting points: a setup sent
// through the API, and a survival board written straight to storage.
class ScoreRulesTest : public ScoreTest {
 protected:
  // Each body refused with its status and message, the board untouched.
  void expect_refusals(const std::vector<Refusal>& cases) {
    for (const Refusal& test : cases) {
      SCOPED_TRACE(test.name);
      // Read anew for each case, so that one case that wrongly changes the board does not make the
      // following ones fail as well.
      const json::Value before = state();
      const auto answer = act(test.body);
      EXPECT_EQ(answer.status, test.status) << answer.body;
      EXPECT_EQ(error_of(answer), test.message);
      // The raw views carry serverNow, so two readings need not be equal even when nothing
      // happened. Both go through settled() before they are compared.
      EXPECT_EQ(settled(state()), settled(before));
    }
  }

  // Starts from a valid carom game for two and lays the given fields over it, so a case names just
  // what it is about. setup({}) is the valid game itself.
  json::Value setup(json::Value extra) {
    json::Value body{{"action", "setup"}, {"mode", "carambola"}, {"names", {"Ana", "Luis"}}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return body;
  }

  // A survival board stored on the practice scope: drawn and under way.
  void store_survival(const std::string& rule, json::Value scores, json::Value order, int turn,
                      json::Value extra = json::Value::object()) {
    // The per-player arrays take their length from scores, so they cannot disagree with the number
    // of names. The order passed in has to list those same player indexes.
    const std::size_t count = scores.size();
    json::Value names = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) names.push_back("Jugador " + std::to_string(i + 1));
    // json::Value(count, x) is an array of count equal entries. The board is marked as drawn and
    // started so that moves are accepted at once, and a null winner means the game is still open.
    json::Value board{{"mode", "killer"},
                      {"configured", true},
                      {"names", names},
                      {"scores", scores},
                      {"startingScores", json::Value(count, 30)},
                      {"races", json::Value(count, 0)},
                      {"turns", json::Value(count, 0)},
                      {"confirmedPoints", json::Value(count, 0)},
                      {"bestRuns", json::Value(count, 0)},
                      {"extensionsUsed", json::Value(count, 0)},
                      {"members", json::Value(count, json::Value::array())},
                      {"countries", json::Value(count, "")},
                      {"turn", turn},
                      {"killerRule", rule},
                      {"killerInitial", 30},
                      {"killerReward", 3},
                      {"killerPenalty", 1},
                      {"killerOrder", order},
                      {"killerDrawn", true},
                      {"killerStarted", true},
                      {"killerWinner", nullptr}};
    // Laid on last, so a test can replace a default, such as a penalty of 3 instead of 1, or add a
    // field like shotSeconds.
    for (const auto& [key, value] : extra.items()) board[key] = value;
    // The scores are stored as given, without playing up to them. That allows positions such as
    // 30, 2, 0, with one player already out.
    store_board("mesa-01:practice", board);
  }
};

// The statuses follow a pattern: 409 when a request does not fit the state of the board, 422 when
// a value is wrong in itself, and 403 when the action does not exist.
TEST_F(ScoreRulesTest, AnUnconfiguredBoardRefusesPlayAndBadSetups) {
  start();
  // One character over the limit of 40. The case puts a blank before it, but length is counted
  // after trimming: the next test has 40 characters between two blanks accepted. A name of blanks
  // and a no-break space counts as empty, while a line feed at the end is refused and not trimmed
  // away.
  const std::string long_name(41, 'x');
  // Types are as strict as values. 0.0 is not revision 0, 1.0 is no handicap, and true is neither
  // a target nor a player index. Limits are tried one step outside: a target of 10000, 601
  // seconds, 11 extensions. No case configures the board, so each one meets it in the same state.
  expect_refusals({
      {"point",
       {{"action", "point"}, {"player", 0}, {"delta", 1}},
       409,
       "Selecciona la modalidad antes de anotar"},
      {"clock",
       {{"action", "clock"}, {"command", "start"}},
       409,
       "Selecciona la modalidad antes de anotar"},
      {"players",
       {{"action", "players"}, {"names", {"A", "B"}}},
       409,
       "Prepara la partida antes de editar los jugadores"},
      {"draw", {{"action", "killer_draw"}}, 409, "Prepara una partida Supervivencia"},
      {"reset",
       {{"action", "reset_match"}},
       409,
       "Configura una partida antes de reiniciar el marcador"},
      {"undo", {{"action", "undo"}}, 409, "No hay cambios para deshacer"},
      {"unknown", {{"action", "volar"}}, 403, "Acción no permitida"},
      {"no action", json::Value::object(), 403, "Acción no permitida"},
      {"no scope",
       {{"action", "new"}, {"scope", nullptr}},
       409,
       "Cambió la partida o el marcador; actualiza e intenta de nuevo"},
      {"fractional revision",
       {{"action", "new"}, {"revision", 0.0}},
       409,
       "Cambió la partida o el marcador; actualiza e intenta de nuevo"},
      {"newMatch text", setup({{"newMatch", "true"}}), 422,
       "Indica si se prepara una nueva partida"},
      {"newMatch point",
       {{"action", "point"}, {"newMatch", true}},
       422,
       "Nueva partida solo se permite al guardar su configuración"},
      {"same balls", setup({{"balls", {"white", "white"}}}), 422,
       "Asigna una bola blanca y una amarilla a jugadores distintos"},
      {"mode", setup({{"mode", "snooker"}}), 422, "Modalidad o nombres inválidos"},
      {"mode list", setup({{"mode", {"carambola"}}}), 422, "Modalidad o nombres inválidos"},
      {"one name", setup({{"names", {"Ana"}}}), 422, "Modalidad o nombres inválidos"},
      {"blank name", setup({{"names", {"Ana", " \u00a0 "}}}), 422, "Modalidad o nombres inválidos"},
      {"tab", setup({{"names", {"Ana", "Lu\tis"}}}), 422, "Modalidad o nombres inválidos"},
      {"line feed at the end", setup({{"names", {"Ana", "Luis\n"}}}), 422,
       "Modalidad o nombres inválidos"},
      {"41 characters", setup({{"names", {"Ana", " " + long_name}}}), 422,
       "Modalidad o nombres inválidos"},
      {"participation", setup({{"participation", "parejas"}}), 422, "Elige individual o equipos"},
      {"team of one",
       setup({{"participation", "teams"},
              {"members",
               json::Value::array({json::Value::array({"A"}), json::Value::array({"B", "C"})})}}),
       422, "Escribe los dos integrantes de cada equipo"},
      {"target", setup({{"target", 10000}}), 422, "Meta entre 0 y 9999; cero significa sin meta"},
      {"target fraction", setup({{"target", 12.5}}), 422,
       "Meta entre 0 y 9999; cero significa sin meta"},
      {"target true", setup({{"target", true}}), 422,
       "Meta entre 0 y 9999; cero significa sin meta"},
      {"races text", setup({{"multipleRaces", "sí"}}), 422, "Indica si jugarán varias carreras"},
      {"races without target", setup({{"multipleRaces", true}}), 422,
       "Configura la meta de cada carrera"},
      {"handicap", setup({{"startingScores", {1, -1}}}), 422, "Puntos iniciales entre 0 y 9999"},
      {"handicap float", setup({{"startingScores", {1, 1.0}}}), 422,
       "Puntos iniciales entre 0 y 9999"},
      {"shot time", setup({{"shotSeconds", 601}}), 422, "Tiempo por tiro entre 0 y 600 segundos"},
      {"lag", setup({{"initialTurn", true}}), 422, "Selecciona quién ganó el lag"},
      {"ivory", setup({{"lagWinnerIvory", 1}}), 422,
       "Indica si el ganador del lag usará la bola marfil"},
      {"match type", setup({{"matchType", "Tournament"}}), 422, "Elige Normal o Torneo"},
      {"tournament without clock", setup({{"matchType", "tournament"}}), 422,
       "En Torneo activa un tiempo por tiro de 1 a 600 segundos"},
      {"extensions", setup({{"extensionsPerPlayer", 11}}), 422,
       "Configura de 0 a 10 extensiones de 1 a 600 segundos"},
      {"extension length", setup({{"extensionSeconds", 0}}), 422,
       "Configura de 0 a 10 extensiones de 1 a 600 segundos"},
      // The match type is judged before anything of the setup itself.
      {"type before balls", setup({{"matchType", 1}, {"balls", "x"}}), 422,
       "Elige Normal o Torneo"},
      {"unlisted country", setup({{"countries", {"zz", ""}}}), 422,
       "Elige un país disponible o Sin bandera para cada jugador"},
      {"country in capitals", setup({{"countries", {"AR", ""}}}), 422,
       "Elige un país disponible o Sin bandera para cada jugador"},
      {"one country too few", setup({{"countries", {"ar"}}}), 422,
       "Elige un país disponible o Sin bandera para cada jugador"},
      {"member flags",
       setup({{"participation", "teams"},
              {"members", teams("A", "B", "C", "D")},
              {"memberCountries", "ar"}}),
       422, "Revisa las banderas de los integrantes"},
  });
}

TEST_F(ScoreRulesTest, ASetupStoresTrimmedNamesFlagsAndTheLagWinnersBall) {
  start();
  // Exactly the longest name allowed; the blanks put around it below do not count.
  const std::string forty(40, 'n');
  // The first name is wrapped in an ideographic space and a no-break space, so trimming has to
  // know more than the ASCII blank.
  const json::Value view = apply(setup({{"names", {"\u3000Ana\u00a0", " " + forty + " "}},
                                        {"initialTurn", 1},
                                        {"lagWinnerIvory", true},
                                        {"balls", {"white", "yellow"}},
                                        {"countries", {"ar", "gb-sct"}},
                                        {"participation", "individual"},
                                        {"members", teams("X", "Y", "Z", "W")}}));
  EXPECT_EQ(view["names"], json::Value({"Ana", forty}));
  // The balls were sent as white, yellow. Player 1 won the lag and asked for the ivory one, so the
  // pair is turned round.
  EXPECT_EQ(view["balls"], json::Value({"yellow", "white"}));
  EXPECT_EQ(view["turn"], 1);
  EXPECT_EQ(view["countries"], json::Value({"ar", "gb-sct"}));
  // The team members sent along are dropped, not refused, because the game is individual: each
  // side keeps an empty list.
  EXPECT_EQ(view["members"], json::Value({json::Value::array(), json::Value::array()}));

  // Teams: an empty flag entry stands for two empty texts.
  const json::Value team_game =
      apply(setup({{"newMatch", true},
                   {"mode", "pool8"},
                   {"participation", "teams"},
                   {"members", teams(" A ", "B", "C", "D")},
                   {"memberCountries", {json::Value::array(), {"es", ""}}},
                   {"lagWinnerIvory", true},
                   {"balls", {"yellow", "white"}}}));
  // Members are trimmed like names. This second setup carries newMatch because the board is
  // already configured and both the mode and the participation change.
  EXPECT_EQ(team_game["members"], teams("A", "B", "C", "D"));
  EXPECT_EQ(team_game["memberCountries"], json::Value::parse(R"([["", ""], ["es", ""]])"));
  // Sent as true but stored as false: this is pool8, and the setup names no lag winner. The balls
  // stay as they were sent.
  EXPECT_EQ(team_game["lagWinnerIvory"], false);
  EXPECT_EQ(team_game["balls"], json::Value({"yellow", "white"}));
  // No first turn was chosen, and the match has no starting time yet.
  EXPECT_TRUE(team_game["matchStartedAt"].is_null());
  EXPECT_EQ(team_game["unit"], "partidas");
}

TEST_F(ScoreRulesTest, ARunningMatchKeepsWhatOnlyANewMatchMayChange) {
  start();
  // A handicap other than zero, so the cases can tell a changed one from one that was repeated or
  // left out.
  apply(setup({{"initialTurn", 0}, {"startingScores", {12, 9}}}));
  // The mode case repeats the handicap 12, 9 so that the mode is the difference that gets refused.
  // The first setup named no match type, and naming "normal" now already counts as a change. In
  // the moves, true and 0.0 are not taken for player 1 or 0, and player 2 is one past the last of
  // two.
  expect_refusals({
      {"mode", setup({{"mode", "pool8"}, {"startingScores", {12, 9}}}), 409,
       "Inicia una nueva partida antes de cambiar la modalidad"},
      {"handicap", setup({{"startingScores", {5, 0}}}), 409,
       "Inicia una nueva partida para cambiar el hándicap"},
      {"first turn", setup({{"initialTurn", 1}}), 409,
       "El primer turno solo se elige al comenzar una partida"},
      {"teams", setup({{"participation", "teams"}, {"members", teams("A", "B", "C", "D")}}), 409,
       "Inicia una nueva partida antes de cambiar entre individual y equipos"},
      {"match type", setup({{"matchType", "normal"}}), 409,
       "Inicia una nueva partida para cambiar entre Normal y Torneo"},
      {"survival",
       {{"action", "setup"}, {"mode", "killer"}, {"names", {"A", "B"}}},
       409,
       "Inicia una nueva partida antes de cambiar la variante, cantidad o puntos iniciales de "
       "Supervivencia"},
      {"player true",
       {{"action", "point"}, {"player", true}, {"delta", 1}},
       422,
       "Puntuación inválida"},
      {"player 0.0",
       {{"action", "point"}, {"player", 0.0}, {"delta", 1}},
       422,
       "Puntuación inválida"},
      {"delta 2", {{"action", "point"}, {"player", 0}, {"delta", 2}}, 422, "Puntuación inválida"},
      {"series 0", {{"action", "series"}, {"delta", 0}}, 422, "Serie inválida"},
      {"best run",
       {{"action", "best_run"}, {"player", 0}, {"value", 10000}},
       422,
       "Mejor serie entre 0 y 9999 para un jugador de carambola"},
      {"race",
       {{"action", "finish_race"}, {"player", 0}},
       409,
       "Activa la opción de varias carreras"},
      {"clock", {{"action", "clock"}, {"command", "start"}}, 409, "Configura el tiempo por tiro"},
      {"hit", {{"action", "killer_hit"}, {"player", 0}}, 409, "Prepara una partida Supervivencia"},
      {"select 2", {{"action", "select_turn"}, {"player", 2}}, 422, "Jugador inválido"},
  });
  // What a running match may change: names and target, keeping the scores.
  const json::Value edited = apply(setup({{"names", {"Ana", "Lucho"}}, {"target", 30}}));
  // The edit leaves out startingScores; that is read as no change and not as a return to zero.
  EXPECT_EQ(edited["scores"], json::Value({12, 9}));
  EXPECT_EQ(edited["names"], json::Value({"Ana", "Lucho"}));
  // With newMatch, the changes of mode and match type refused above are accepted. No handicap is
  // sent, so the new match starts from 0, 0.
  const json::Value fresh =
      apply(setup({{"newMatch", true}, {"mode", "pool8"}, {"matchType", "normal"}}));
  EXPECT_EQ(fresh["scores"], json::Value({0, 0}));
  EXPECT_EQ(fresh["matchType"], "normal");
  // Three setups were accepted, so the revision is 3; the refusals in between did not add to it.
  EXPECT_EQ(fresh["revision"], 3);
}

TEST_F(ScoreRulesTest, CaromInningsCloseOnPassingTheTurnOrChoosingTheOtherPlayer) {
  start();
  // The handicap of 10 shows up in the scores but must stay out of the points counted as played.
  apply(setup({{"initialTurn", 0}, {"startingScores", {10, 0}}}));
  // Single points and series steps feed the same inning: two here and three below make five for
  // player 0.
  apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  for (int i = 0; i < 3; ++i) apply({{"action", "series"}, {"delta", 1}});
  const json::Value passed = apply({{"action", "turn"}});
  // 10 of handicap and 5 played make 15. Passing the turn confirms the 5 alone and empties both
  // pending counts.
  EXPECT_EQ(passed["scores"], json::Value({15, 0}));
  EXPECT_EQ(passed["confirmedPoints"], json::Value({5, 0}));
  EXPECT_EQ(passed["pendingRun"], 0);
  EXPECT_EQ(passed["pendingPoints"], json::Value({0, 0}));
  // An inning without points counts too.
  EXPECT_EQ(apply({{"action", "turn"}})["completedTurns"], json::Value({1, 1}));

  // Two passes have brought the turn back to player 0, who now has a new run of three waiting.
  for (int i = 0; i < 3; ++i) apply({{"action", "series"}, {"delta", 1}});
  // Choosing the player already at the table would leave the open run undecided, so it is refused
  // while something is pending. Choosing the other player is accepted below and closes the run.
  expect_refusals({{"same player",
                    {{"action", "select_turn"}, {"player", 0}},
                    409,
                    "Guarda o corrige la serie pendiente antes de marcar otro turno"}});
  const json::Value chosen = apply({{"action", "select_turn"}, {"player", 1}});
  // 15 plus the waiting run of 3.
  EXPECT_EQ(chosen["scores"], json::Value({18, 0}));
  EXPECT_EQ(chosen["turn"], 1);
  // A point for the player away from the table waits in that player's run.
  const json::Value away = apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  // The point is in the score at once, 18 to 19, but stays pending for player 0 while the turn
  // belongs to player 1.
  EXPECT_EQ(away["pendingPoints"], json::Value({1, 0}));
  EXPECT_EQ(away["scores"], json::Value({19, 0}));
}

TEST_F(ScoreRulesTest, ScoresStayWithinTheirLimits) {
  start();
  // The handicap puts player 0 at the highest score from the start, so the next point already
  // meets the limit.
  apply(setup({{"initialTurn", 0}, {"startingScores", {9999, 0}}}));
  // The point is accepted and has no effect. The pending count must stay at 0 too, or passing the
  // turn would confirm a point that the score never took.
  const json::Value top = apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  EXPECT_EQ(top["scores"][0], 9999);
  EXPECT_EQ(top["pendingPoints"][0], 0);
  // A series step at the limit is dropped in the same way.
  EXPECT_EQ(apply({{"action", "series"}, {"delta", 1}})["pendingRun"], 0);
  // The lower limit works alike: 0 minus 1 stays 0. Player 1 is not at the table, which matters
  // only in a tournament.
  const json::Value bottom = apply({{"action", "point"}, {"player", 1}, {"delta", -1}});
  EXPECT_EQ(bottom["scores"][1], 0);
}

TEST_F(ScoreRulesTest, ATournamentLetsOnlyThePlayerAtTheTableScore) {
  start();
  // A tournament is refused without a shot time from 1 to 600 seconds, so 45 is sent with it.
  apply(setup({{"initialTurn", 0}, {"matchType", "tournament"}, {"shotSeconds", 45}}));
  apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  // Closes player 0's inning with one point in it and leaves player 1 at the table with an empty
  // one, the position the refusals need.
  apply({{"action", "turn"}});
  // Player 1 has nothing in the open inning, so taking a point away would reach back into a closed
  // one; that is left to undo. Choosing the other player, which closes the inning in a normal
  // game, is not allowed here either.
  expect_refusals({
      {"other player",
       {{"action", "point"}, {"player", 0}, {"delta", 1}},
       409,
       "Debe pasar el turno antes de anotar al otro jugador"},
      {"closed inning",
       {{"action", "point"}, {"player", 1}, {"delta", -1}},
       409,
       "Usa Deshacer para corregir una entrada anterior"},
      {"select other",
       {{"action", "select_turn"}, {"player", 0}},
       409,
       "En Torneo usa Pasar turno para cerrar la entrada"},
  });
  const json::Value before = state();
  // Choosing the player already at the table is accepted when no run is pending. It changes
  // nobody's turn, yet counts as an action and raises the revision by one.
  const json::Value same = apply({{"action", "select_turn"}, {"player", 1}});
  EXPECT_EQ(same["revision"], before["revision"].get<int>() + 1);
  EXPECT_EQ(same["turnRequired"], true);
  EXPECT_EQ(same["statisticsVisible"], true);
}

TEST_F(ScoreRulesTest, PoolOnlyCountsAndPassesTheTurn) {
  start();
  // A shot time is set so that there is a clock whose changes can be watched.
  apply(setup({{"mode", "pool"}, {"initialTurn", 0}, {"shotSeconds", 20}}));
  const json::Value before = state();
  const json::Value point = apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  EXPECT_EQ(point["shotClock"], before["shotClock"]) << "a pool point leaves the clock";
  // Pool has no runs to confirm, so the point goes to the score with nothing left waiting.
  EXPECT_EQ(point["pendingPoints"], json::Value({0, 0}));
  const json::Value passed = apply({{"action", "turn"}});
  EXPECT_EQ(passed["turn"], 1);
  // The id tells one shot clock from the next. Comparing the seconds would not do, since a renewed
  // clock can show the same time as the old one.
  EXPECT_NE(passed["shotClock"]["id"], point["shotClock"]["id"]);
  // The best run sent is a valid 3 for a valid player, so it is the mode that refuses it. That
  // case answers 422, while the other two carom actions answer 409.
  expect_refusals({
      {"confirm", {{"action", "confirm_turn"}}, 409, "Confirma series solo en carambola"},
      {"series",
       {{"action", "series"}, {"delta", 1}},
       409,
       "La serie por turno corresponde a carambola"},
      {"best run",
       {{"action", "best_run"}, {"player", 0}, {"value", 3}},
       422,
       "Mejor serie entre 0 y 9999 para un jugador de carambola"},
  });
}

TEST_F(ScoreRulesTest, PlayersAreRenamedWithoutTouchingTheGame) {
  start();
  apply(setup({{"initialTurn", 0}, {"countries", {"ar", ""}}}));
  apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  // Trimming takes the outer blanks and leaves the inner one and the accent. Countries are left
  // out on purpose, to see the stored ones survive.
  const json::Value renamed = apply({{"action", "players"},
                                     {"names", {" Ana María ", "Luis"}},
                                     {"members", teams("X", "Y", "Z", "W")}});
  EXPECT_EQ(renamed["names"], json::Value({"Ana María", "Luis"}));
  EXPECT_EQ(renamed["countries"], json::Value({"ar", ""})) << "kept when not sent";
  // Members sent for an individual game are dropped without an error, as in a setup.
  EXPECT_EQ(renamed["members"], json::Value({json::Value::array(), json::Value::array()}));
  EXPECT_EQ(renamed["scores"], json::Value({1, 0}));
  // The number of names has to match the board's two players; a rename cannot add one. The country
  // case fails on its second entry, a number where a text is expected.
  expect_refusals({
      {"three names",
       {{"action", "players"}, {"names", {"A", "B", "C"}}},
       422,
       "Revisa los nombres de los jugadores"},
      {"no names", {{"action", "players"}}, 422, "Revisa los nombres de los jugadores"},
      {"country",
       {{"action", "players"}, {"names", {"A", "B"}}, {"countries", {"ar", 3}}},
       422,
       "Elige un país disponible o Sin bandera para cada jugador"},
  });
}

TEST_F(ScoreRulesTest, ASurvivalSetupChecksNamesRulesAndValues) {
  start();
  // The counterpart of setup() for survival, with three names and no rule, starting value, reward
  // or penalty, so those come from the defaults unless a case sets them.
  const auto survival = [](json::Value extra) {
    json::Value body{{"action", "setup"}, {"mode", "killer"}, {"names", {"Ana", "Luis", "Eva"}}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return body;
  };
  // One name more than the ten allowed.
  json::Value eleven = json::Value::array();
  for (int i = 0; i < 11; ++i) eleven.push_back("J" + std::to_string(i));
  // Names are compared trimmed and case-folded: "Ana" equals " ana ". "Straße" folds to "strasse"
  // and so equals "STRASSE", which plain lower-casing would miss. A starting value of 0 is refused
  // for lives, although the independent rule accepts it further down.
  expect_refusals({
      {"one name", survival({{"names", {"Ana"}}}), 422,
       "Supervivencia necesita de 2 a 10 jugadores con nombre"},
      {"eleven names", survival({{"names", eleven}}), 422,
       "Supervivencia necesita de 2 a 10 jugadores con nombre"},
      {"a number", survival({{"names", {"Ana", 7}}}), 422,
       "Supervivencia necesita de 2 a 10 jugadores con nombre"},
      {"same name", survival({{"names", {"Ana", " ana "}}}), 422,
       "Usa un nombre distinto para cada jugador"},
      {"full case folding", survival({{"names", {"Straße", "STRASSE"}}}), 422,
       "Usa un nombre distinto para cada jugador"},
      {"rule null", survival({{"killerRule", nullptr}}), 422,
       "Elige una variante de Supervivencia"},
      {"no lives", survival({{"killerRule", "lives"}, {"killerInitial", 0}}), 422,
       "Revisa los puntos o vidas iniciales de Supervivencia"},
      {"too many points", survival({{"killerInitial", 10000}}), 422,
       "Revisa los puntos o vidas iniciales de Supervivencia"},
      {"points fraction", survival({{"killerInitial", 3.5}}), 422,
       "Revisa los puntos o vidas iniciales de Supervivencia"},
      {"reward", survival({{"killerReward", 0}}), 422, "Ganancia y descuento deben ser de 1 a 99"},
      {"penalty", survival({{"killerRule", "lives"}, {"killerPenalty", 100}}), 422,
       "Ganancia y descuento deben ser de 1 a 99"},
      {"shot time", survival({{"shotSeconds", -1}}), 422, "Tiempo por tiro entre 0 y 600 segundos"},
  });
  // An integer beyond 64 bits is a number too, and no count of points.
  const json::Value view = state();
  // Written as raw text because the number does not fit a 64-bit integer. The scope is spliced in
  // by hand, and revision 0 still holds since everything before was refused.
  const auto huge =
      score_post("/api/score/action",
                 R"({"action": "setup", "mode": "killer", "names": ["A", "B"], "killerInitial": )"
                 R"(123456789012345678901234567890, "scope": ")" +
                     view["scope"].get<std::string>() + R"(", "revision": 0})",
                 {{"Authorization", "Bearer " + admin_token()}});
  EXPECT_EQ(huge.status, 422);
  // The message is about the starting points, so the number was read as JSON and refused by the
  // rule, not as a malformed body.
  EXPECT_EQ(error_of(huge), "Revisa los puntos o vidas iniciales de Supervivencia");

  // Independent scores may start from zero, as nobody is put out for having none.
  const json::Value independent =
      apply(survival({{"killerRule", "independent"}, {"killerInitial", 0}}));
  EXPECT_EQ(independent["scores"], json::Value({0, 0, 0}));
  EXPECT_EQ(independent["unit"], "puntos");
  // The same game set up again: names and shot time change, scores stay.
  apply({{"action", "killer_draw"}});
  // The draw may have put anyone first. Under the independent rule a point does not depend on the
  // turn, so player 0 can be named without looking.
  apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  // Rule and starting value are left out, which keeps the independent game from 0 that is being
  // played. Only a different value sent for them would ask for a new match.
  const json::Value renamed =
      apply(survival({{"names", {"Ana", "Luisa", "Eva"}}, {"shotSeconds", 25}}));
  EXPECT_EQ(renamed["names"], json::Value({"Ana", "Luisa", "Eva"}));
  EXPECT_EQ(renamed["scores"], json::Value({1, 0, 0}));
  // The changed shot time sets the clock back to the full 25 seconds, stopped.
  EXPECT_EQ(renamed["shotClock"]["running"], false);
  EXPECT_EQ(renamed["shotClock"]["remaining"], 25);
  // This setup does not mention the shot time, so the clock must stay as it was, its id included.
  const json::Value same_clock = apply(survival({{"names", {"Ana", "Luisa", "Eva"}}}));
  EXPECT_EQ(same_clock["shotClock"], renamed["shotClock"]);
  // The number of players, the rule and the mode are fixed once the game exists. Renaming checks
  // for equal names as a setup does, so "Eva" and "EVA" clash, but it has its own message.
  expect_refusals({
      {"other count", survival({{"names", {"Ana", "Luisa"}}}), 409,
       "Inicia una nueva partida antes de cambiar la variante, cantidad o puntos iniciales de "
       "Supervivencia"},
      {"other rule", survival({{"killerRule", "lives"}, {"killerInitial", 3}}), 409,
       "Inicia una nueva partida antes de cambiar la variante, cantidad o puntos iniciales de "
       "Supervivencia"},
      {"carom setup", setup({}), 409, "Inicia una nueva partida antes de cambiar la modalidad"},
      {"players alike",
       {{"action", "players"}, {"names", {"Eva", "Luisa", "EVA"}}},
       422,
       "Usa nombres distintos en Supervivencia"},
      {"players count",
       {{"action", "players"}, {"names", {"A", "B", "C", "D"}}},
       422,
       "Revisa los nombres de los jugadores"},
  });
}

TEST_F(ScoreRulesTest, SurvivalHitsTakeFromEveryoneStillIn) {
  start();
  // The reward of 3 and the penalty of 1 come from the stored defaults.
  store_survival("survival", {30, 30, 30}, {0, 1, 2}, 0);
  const json::Value hit = apply({{"action", "killer_hit"}, {"player", 0}, {"count", 2}});
  // Two hits give the shooter 30 + 2 × 3 = 36 and cost each of the others 2 × 1, leaving 28.
  EXPECT_EQ(hit["scores"], json::Value({36, 28, 28}));
  // A hit keeps the player at the table; the turn moves by its own action.
  EXPECT_EQ(hit["turn"], 0);
  // A count of null is refused, although leaving the count out means one hit, as the winning move
  // below shows. Player 3 is one past the last of three, and the text "0" is not taken for the
  // number.
  expect_refusals({
      {"not at the table",
       {{"action", "killer_hit"}, {"player", 1}},
       409,
       "Solo quien tiene el turno puede registrar un acierto de supervivencia"},
      {"no hits",
       {{"action", "killer_hit"}, {"player", 0}, {"count", 0}},
       422,
       "Registra entre 1 y 5 aciertos"},
      {"count null",
       {{"action", "killer_hit"}, {"player", 0}, {"count", nullptr}},
       422,
       "Registra entre 1 y 5 aciertos"},
      {"point",
       {{"action", "point"}, {"player", 1}, {"delta", -1}},
       409,
       "Usa Acierto para aplicar los puntos de supervivencia a todos los jugadores"},
      {"player absent", {{"action", "killer_hit"}}, 422, "Jugador inválido"},
      {"player n", {{"action", "killer_hit"}, {"player", 3}}, 422, "Jugador inválido"},
      {"player text", {{"action", "killer_hit"}, {"player", "0"}}, 422, "Jugador inválido"},
  });

  // The last hit leaves one player: the winner, with the clock stopped.
  store_survival("survival", {30, 2, 0}, {0, 1, 2}, 0,
                 {{"killerPenalty", 3}, {"shotSeconds", 30}, {"revision", 20}});
  // With a penalty of 3 the first hit already puts out player 1, who has 2 points. A second would
  // fall after the end, so the request is refused whole instead of being cut down to one.
  expect_refusals({{"two hits past the end",
                    {{"action", "killer_hit"}, {"player", 0}, {"count", 2}},
                    409,
                    "El último acierto termina la partida; registra menos aciertos"}});
  const json::Value won = apply({{"action", "killer_hit"}, {"player", 0}});
  // 30 + 3 = 33 for the shooter. Player 1 would fall to 2 - 3 = -1 and is held at 0, and player 2,
  // already out, stays there.
  EXPECT_EQ(won["scores"], json::Value({33, 0, 0}));
  // 0 is the index of the first player; while the game is open the field is null.
  EXPECT_EQ(won["killerWinner"], 0);
  EXPECT_EQ(won["shotClock"]["running"], false);
  // Survival has its own winner field, so the one for races keeps its value for none.
  EXPECT_EQ(won["raceWinner"], -1);
  expect_refusals({{"after the end",
                    {{"action", "turn"}},
                    409,
                    "La partida terminó; puedes deshacer la última jugada o iniciar una nueva"},
                   {"draw after the end",
                    {{"action", "killer_draw"}},
                    409,
                    "El sorteo ya no se puede repetir después de comenzar a jugar"}});

  // 9998 + 3 is over the highest score of 9999. The hit is refused and not shortened, unlike a
  // duel's point, which is accepted without effect at the limit.
  store_survival("survival", {9998, 5}, {0, 1}, 0);
  expect_refusals(
      {{"limit", {{"action", "killer_hit"}, {"player", 0}}, 422, "Límite de puntos alcanzado"}});
}

TEST_F(ScoreRulesTest, LivesPassTheTurnWhenThePlayerAtTheTableIsOut) {
  start();
  // Player 2 is at the table with the last life, and the playing order 2, 0, 1 puts player 0 next.
  store_survival("lives", {2, 2, 1}, {2, 0, 1}, 2, {{"killerInitial", 3}});
  EXPECT_EQ(state()["unit"], "vidas");
  // Losing that life passes the turn without a separate action. Players 0 and 1 still have lives,
  // so there is no winner yet.
  const json::Value out = apply({{"action", "point"}, {"player", 2}, {"delta", -1}});
  EXPECT_EQ(out["scores"], json::Value({2, 2, 0}));
  EXPECT_EQ(out["turn"], 0);
  EXPECT_TRUE(out["killerWinner"].is_null());
  // A life lost is given back through undo and not by a positive point. The hit is refused
  // although player 0 does have the turn, because this game is played by lives. A delta of true is
  // not taken for 1.
  expect_refusals({
      {"eliminated",
       {{"action", "point"}, {"player", 2}, {"delta", -1}},
       409,
       "Este jugador ya está eliminado"},
      {"a life back",
       {{"action", "point"}, {"player", 0}, {"delta", 1}},
       409,
       "Para corregir una vida usa Deshacer"},
      {"delta", {{"action", "point"}, {"player", 0}, {"delta", true}}, 422, "Puntuación inválida"},
      {"hit",
       {{"action", "killer_hit"}, {"player", 0}},
       409,
       "Solo quien tiene el turno puede registrar un acierto de supervivencia"},
  });
}

TEST_F(ScoreRulesTest, TheTurnSkipsPlayersWhoAreOut) {
  start();
  // The order is 1, 2, 0 and player 2 has no points left, so the next player in line is one who is
  // out.
  store_survival("survival", {5, 4, 0}, {1, 2, 0}, 1, {{"shotSeconds", 30}});
  const json::Value passed = apply({{"action", "turn"}});
  // The completed turn is counted for the player who leaves the table; the skipped one gets none.
  EXPECT_EQ(passed["turns"], json::Value({0, 1, 0}));
  // After 1 comes 2, who is out, so the turn goes on to player 0.
  EXPECT_EQ(passed["turn"], 0);
  // Passing the turn also sets the clock running for the next player, from the full 30 seconds.
  EXPECT_EQ(passed["shotClock"]["running"], true);
  EXPECT_EQ(passed["shotClock"]["remaining"], 30);
}

TEST_F(ScoreRulesTest, IndependentPointsStayWithinTheLimits) {
  start();
  // Each player starts at one of the limits, 0 and 9999, so a single step tries both ends.
  store_survival("independent", {0, 9999}, {1, 0}, 1, {{"killerInitial", 0}});
  // Accepted without effect, and for a player who is not at the table.
  const json::Value low = apply({{"action", "point"}, {"player", 0}, {"delta", -1}});
  EXPECT_EQ(low["scores"], json::Value({0, 9999}));
  const json::Value high = apply({{"action", "point"}, {"player", 1}, {"delta", 1}});
  EXPECT_EQ(high["scores"], json::Value({0, 9999}));
  // Player 0 has no points, which under the other rules would mean being out and leave player 1 as
  // the winner. Here it ends nothing.
  EXPECT_TRUE(high["killerWinner"].is_null());
  // Scoring leaves the turn where it was.
  EXPECT_EQ(high["turn"], 1);
}

}  // namespace
}  // namespace zivora::testing
