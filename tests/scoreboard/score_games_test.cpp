// Whole games through the score API: carom with its statistics, revisions
// and undo, concurrent writers, a pool race with handicap, the survival
// game, and the game scope that follows the table's recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/sqlite.h"
#include "scoreboard/score_fixture.h"

namespace zivora::testing {
namespace {

// The view without what moves on its own.
json::Value board_part(json::Value view) {
  // The revision is dropped because an undo raises it further instead of restoring the old number,
  // so boards with equal content would never compare equal.
  for (const char* key : {"serverNow", "clockRemaining", "revision", "editable"}) view.erase(key);
  return view;
}

TEST_F(ScoreTest, ACaromInningCountsIntoTheStatisticsAndUndoesExactly) {
  start();
  // The spaces around " Ana " are there to be trimmed, and the lag winner's choice of ivory gives
  // the first player the white ball.
  const json::Value setup = apply({{"action", "setup"},
                                   {"mode", "carambola"},
                                   {"names", {" Ana ", "Luis"}},
                                   {"initialTurn", 0},
                                   {"lagWinnerIvory", true}});
  EXPECT_EQ(setup["names"], json::Value({"Ana", "Luis"}));
  EXPECT_EQ(setup["balls"], json::Value({"white", "yellow"}));
  EXPECT_TRUE(setup["matchStartedAt"].is_number_float());
  // One setup, two points and three series steps make revision 6. The two points are in the score
  // at once, while the series stays apart as a pending run of 3 until the turn is passed.
  for (int i = 0; i < 2; ++i) apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  json::Value before;
  for (int i = 0; i < 3; ++i) before = apply({{"action", "series"}, {"delta", 1}});
  EXPECT_EQ(before["revision"], 6);
  EXPECT_EQ(before["scores"], json::Value({2, 0}));
  EXPECT_EQ(before["pendingRun"], 3);
  EXPECT_EQ(before["turns"], json::Value({1, 0})) << "the open inning counts in the preview";
  EXPECT_EQ(before["completedTurns"], json::Value({0, 0}));

  // Passing the turn adds the pending 3 to the 2 points. The best run is 5 as well, so points and
  // series of one inning count as a single run.
  const json::Value after = apply({{"action", "turn"}});
  EXPECT_EQ(after["scores"], json::Value({5, 0}));
  EXPECT_EQ(after["completedTurns"], json::Value({1, 0}));
  EXPECT_EQ(after["bestRuns"], json::Value({5, 0}));
  // The text is searched because it keeps 5.0 and 0 apart as a float and an integer: 5 points in 1
  // completed turn give 5.0, and a player without completed turns gets a plain 0.
  EXPECT_NE(json::answer_text(after).find("\"averages\": [5.0, 0]"), std::string::npos);
  EXPECT_EQ(after["revision"], 7);
  EXPECT_EQ(after["turn"], 1);

  // The body names revision 6 although the board is at 7, so act fills in only the scope and the
  // outdated number is really sent.
  const auto stale = act({{"action", "point"}, {"player", 1}, {"delta", 1}, {"revision", 6}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Cambió la partida o el marcador; actualiza e intenta de nuevo");

  const json::Value undone = apply({{"action", "undo"}});
  EXPECT_EQ(undone["revision"], 8);
  // The board before the turn had an open inning, so the undo has to bring back the pending run of
  // 3 along with the score of 2.
  EXPECT_EQ(board_part(undone), board_part(before));
}

TEST_F(ScoreTest, OfSixActionsOnOneRevisionExactlyOneIsApplied) {
  start();
  carom_setup();
  // The view is read once, before the threads start, and every body carries its scope and
  // revision. If act filled them in instead, a late writer would read the new revision and succeed
  // too.
  const json::Value view = state();
  std::vector<int> statuses(6);
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Each thread writes only its own element of the presized vector, so no lock is needed.
    writers.emplace_back([&, i] {
      statuses[i] = act({{"action", "point"},
                         {"player", i % 2},
                         {"delta", 1},
                         {"scope", view["scope"]},
                         {"revision", view["revision"]}})
                        .status;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
  EXPECT_EQ(state()["revision"], view["revision"].get<int>() + 1);
}

TEST_F(ScoreTest, APoolRaceWonAndRestartedKeepsTheHandicap) {
  start();
  apply({{"action", "setup"},
         {"mode", "pool9"},
         {"names", {"Ana", "Luis"}},
         {"target", 2},
         {"multipleRaces", true},
         {"startingScores", {1, 0}}});
  // Luis goes from 0 to 2, which meets the target and leads Ana's handicap point by 2 to 1, so he
  // is named race winner. Ana's claim is refused below.
  apply({{"action", "point"}, {"player", 1}, {"delta", 1}});
  const json::Value won = apply({{"action", "point"}, {"player", 1}, {"delta", 1}});
  EXPECT_EQ(won["raceWinner"], 1);
  const auto not_winner = act({{"action", "finish_race"}, {"player", 0}});
  EXPECT_EQ(error_of(not_winner), "El ganador debe alcanzar la meta del race y llevar ventaja");
  const json::Value finished = apply({{"action", "finish_race"}, {"player", 1}});
  EXPECT_EQ(finished["races"], json::Value({0, 1}));
  EXPECT_EQ(finished["scores"], json::Value({0, 0}));
  // The handicap counts for the first race only, so the starting scores of the next one are zero.
  EXPECT_EQ(finished["startingScores"], json::Value({0, 0}));
  EXPECT_EQ(finished["turn"], 1);
  // Resetting the match returns to the handicap of the setup, although the view showed zero
  // starting scores just before. The setup values therefore have to outlive the races played
  // since.
  const json::Value restarted = apply({{"action", "reset_match"}});
  EXPECT_EQ(restarted["scores"], json::Value({1, 0}));
  EXPECT_EQ(restarted["startingScores"], json::Value({1, 0}));
  EXPECT_EQ(restarted["races"], json::Value({0, 0}));
  EXPECT_EQ(restarted["turn"], 0);
}

TEST_F(ScoreTest, ASurvivalGameIsDrawnHitAndClosedToANewDraw) {
  start();
  const json::Value set =
      apply({{"action", "setup"}, {"mode", "killer"}, {"names", {"Ana", "Luis", "Eva"}}});
  EXPECT_EQ(set["scores"], json::Value({30, 30, 30}));
  EXPECT_EQ(set["countries"], json::Value({"", "", ""}));
  EXPECT_EQ(set["extensionsUsed"], json::Value({0, 0, 0}));
  EXPECT_EQ(set["modeName"], "Supervivencia (Carambola)");
  const auto early = act({{"action", "killer_hit"}, {"player", 0}});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(error_of(early), "Sortea quién tira primero antes de anotar");

  const json::Value drawn = apply({{"action", "killer_draw"}});
  // This copy is sorted only to show that the draw is a permutation of the three players. The turn
  // is compared before the sort, and the untouched order in the drawn view serves the checks at
  // the end.
  json::Value order = drawn["killerOrder"];
  EXPECT_EQ(drawn["turn"], order[0]);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, json::Value({0, 1, 2}));

  // The draw decides who shoots first, so the shooter is taken from the view and not assumed.
  const int shooter = drawn["turn"].get<int>();
  const json::Value hit = apply({{"action", "killer_hit"}, {"player", shooter}});
  // A hit adds 3 to the shooter and takes 1 from each of the others: 30 becomes 33 and 29. The
  // shooter keeps the turn.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hit["scores"][i], i == shooter ? 33 : 29);
  EXPECT_EQ(hit["turn"], shooter);
  const auto redraw = act({{"action", "killer_draw"}});
  EXPECT_EQ(redraw.status, 409);
  EXPECT_EQ(error_of(redraw), "El sorteo ya no se puede repetir después de comenzar a jugar");

  const json::Value restarted = apply({{"action", "reset_match"}});
  EXPECT_EQ(restarted["scores"], json::Value({30, 30, 30}));
  // A reset restores the 30 points and gives the turn to the first player drawn, but keeps the
  // order of the draw.
  EXPECT_EQ(restarted["killerOrder"], drawn["killerOrder"]);
  EXPECT_EQ(restarted["turn"], drawn["killerOrder"][0]);
  EXPECT_EQ(restarted["killerStarted"], false);
}

TEST_F(ScoreTest, ARecordingStartsANewGame) {
  start();
  carom_setup();
  apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  const std::string practice_scope = state()["scope"];
  const std::string sid = add_session();
  const json::Value view = state();
  EXPECT_EQ(view["scope"], "mesa-01:" + sid);
  EXPECT_EQ(view["revision"], 0);
  EXPECT_EQ(view["configured"], false);
  // An action built on the practice board is stale now.
  const auto stale = act({{"action", "new"}, {"scope", practice_scope}, {"revision", 2}});
  EXPECT_EQ(stale.status, 409);
}

// Sessions a Center starts carry on the game of the session before them;
// the choice is stored once per session and reused.
TEST_F(ScoreTest, CenterSessionsCarryTheGameOn) {
  start();
  const std::string center = R"({"centerCapture": true})";
  const std::string first = add_session_with(center);
  EXPECT_EQ(state()["scope"], "mesa-01:practice") << "the table's only session";
  const std::string second = add_session_with(center);
  EXPECT_EQ(state()["scope"], "mesa-01:practice") << "its predecessor's mapping";

  const std::string table_session = add_session_with("{}");
  EXPECT_EQ(state()["scope"], "mesa-01:" + table_session);
  const std::string after_table = add_session_with(center);
  EXPECT_EQ(state()["scope"], "mesa-01:" + table_session) << "the table session's own game";

  // Values other than true do not mark a Center session.
  for (const std::string metadata : {R"({"centerCapture": 1})", R"({"centerCapture": "true"})"}) {
    // The number 1 and the string "true" are not the JSON value true, so each of these sessions
    // opens its own game instead of carrying on the one before.
    const std::string sid = add_session_with(metadata);
    EXPECT_EQ(state()["scope"], "mesa-01:" + sid) << metadata;
  }
  // A Center session whose own scope already holds a board keeps it.
  const std::string own = add_session_with("{}");
  store_board("mesa-01:" + own, {{"revision", 4}});
  sqlite::Connection::open(data / "zud.avorir")
      .execute("UPDATE sessions SET metadata=? WHERE id=?", center, own);
  EXPECT_EQ(state()["scope"], "mesa-01:" + own);

  const auto mappings =
      sqlite::Connection::open(data / "scoreboard.sqlite")
          .query("SELECT session_id,scope FROM center_game_scopes ORDER BY rowid");
  // Four sessions carry the true mark and each has one row; the plain sessions and the two with
  // other values have none. Ordering by rowid returns the rows in the order they were inserted.
  ASSERT_EQ(mappings.size(), 4u);
  EXPECT_EQ(mappings[0].get<std::string>(0), first);
  EXPECT_EQ(mappings[1].get<std::string>(0), second);
  EXPECT_EQ(mappings[2].get<std::string>(1), "mesa-01:" + table_session);
  EXPECT_EQ(mappings[2].get<std::string>(0), after_table);
  EXPECT_EQ(mappings[3].get<std::string>(1), "mesa-01:" + own);
}

TEST_F(ScoreTest, BrokenSessionMetadataAnswersInvalid) {
  start();
  add_session_with("{no es json");
  // The request is made directly because state() would fail the test on anything but 200.
  // Unreadable metadata is reported as 422 and not treated as an empty object.
  const auto answer = call("GET", "/api/score/state", admin_token());
  EXPECT_EQ(answer.status, 422);
}

// Every recorded action kind comes back whole with one undo; the history
// walks on into the game before a new one.
TEST_F(ScoreTest, EachRecordedActionIsUndoneWhole) {
  start();
  struct Case {
    const char* name;
    json::Value prepare;  // actions that set the board up
    json::Value action;
  };
  // These steps leave a board on which every carom case is allowed. Ana leads 1 to 0 with a target
  // of 1, so the race can be finished, and the shot clock has extensions to spend. The open run of
  // 1 gives the "series" case something to take back and makes each undo restore an unfinished
  // inning.
  const json::Value carom = json::Value::array({{{"action", "setup"},
                                                 {"mode", "carambola"},
                                                 {"names", {"Ana", "Luis"}},
                                                 {"initialTurn", 0},
                                                 {"shotSeconds", 30},
                                                 {"extensionsPerPlayer", 2},
                                                 {"multipleRaces", true},
                                                 {"target", 1}},
                                                {{"action", "point"}, {"player", 0}, {"delta", 1}},
                                                {{"action", "series"}, {"delta", 1}}});
  // The order is drawn but nobody has scored yet, so the "killer_draw" case may still draw again.
  json::Value survival = json::Value::array({{{"action", "setup"},
                                              {"mode", "killer"},
                                              {"names", {"Ana", "Luis", "Eva"}},
                                              {"killerRule", "independent"}},
                                             {{"action", "killer_draw"}}});
  const Case cases[] = {
      {"point", carom, {{"action", "point"}, {"player", 1}, {"delta", 1}}},
      {"series", carom, {{"action", "series"}, {"delta", -1}}},
      {"turn", carom, {{"action", "turn"}}},
      {"confirm_turn", carom, {{"action", "confirm_turn"}}},
      {"select_turn", carom, {{"action", "select_turn"}, {"player", 1}}},
      {"best_run", carom, {{"action", "best_run"}, {"player", 1}, {"value", 12}}},
      {"finish_race", carom, {{"action", "finish_race"}, {"player", 0}}},
      {"extension", carom, {{"action", "clock"}, {"command", "extension"}}},
      {"players", carom, {{"action", "players"}, {"names", {"Ana María", "Luis"}}}},
      {"setup edit",
       carom,
       {{"action", "setup"},
        {"mode", "carambola"},
        {"names", {"Ana", "Lucho"}},
        {"multipleRaces", true},
        {"target", 3}}},
      {"new match",
       carom,
       {{"action", "setup"}, {"newMatch", true}, {"mode", "pool8"}, {"names", {"X", "Y"}}}},
      {"reset_match", carom, {{"action", "reset_match"}}},
      {"new", carom, {{"action", "new"}}},
      {"killer_draw", survival, {{"action", "killer_draw"}}},
      {"killer point", survival, {{"action", "point"}, {"player", 2}, {"delta", 1}}},
      {"killer turn", survival, {{"action", "turn"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The cases share one service and one board, so each begins by leaving the game of the
    // previous case.
    apply({{"action", "new"}});
    for (const json::Value& step : test.prepare) apply(step);
    const json::Value before = state();
    const json::Value changed = apply(test.action);
    // Without this check an action that has no effect would pass the comparison after the undo.
    EXPECT_NE(board_part(changed), board_part(before));
    const json::Value undone = apply({{"action", "undo"}});
    // The action and its undo each add one to the revision, which gives the difference of 2.
    EXPECT_EQ(undone["revision"], before["revision"].get<int>() + 2);
    EXPECT_EQ(board_part(undone), board_part(before));
  }
}

TEST_F(ScoreTest, UndoWalksBackThroughANewGameAndStopsAtTheStart) {
  start();
  carom_setup();
  apply({{"action", "point"}, {"player", 0}, {"delta", 1}});
  const json::Value scored = state();
  apply({{"action", "new"}});
  // The history holds the setup, the point and the new game. The first undo returns to the scored
  // board, the second takes back the point and the third the setup, which leaves the board
  // unconfigured. An undo is not itself recorded; otherwise the second one would bring the new
  // game back.
  EXPECT_EQ(board_part(apply({{"action", "undo"}})), board_part(scored));
  EXPECT_EQ(apply({{"action", "undo"}})["scores"], json::Value({0, 0}));
  EXPECT_EQ(apply({{"action", "undo"}})["configured"], false);
  const json::Value last = state();
  const auto nothing = act({{"action", "undo"}});
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(error_of(nothing), "No hay cambios para deshacer");
  // The refused undo must leave the revision as it was, so other screens holding it can still act.
  EXPECT_EQ(state()["revision"], last["revision"]);
}

}  // namespace
}  // namespace zivora::testing
