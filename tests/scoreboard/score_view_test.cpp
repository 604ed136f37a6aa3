// The view's figures and the reading of stored boards, from boards written
// straight into the score database.
#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "scoreboard/score_fixture.h"
#include "services/replay/scoreboard/scoreboard.h"

namespace zivora::testing {
namespace {

// Stores hand-written boards with store_board and reads them back through state(), so the expected
// figures depend on how the view derives them and not on the actions that would lead there.
// board_with gives the configured carambola base, and a field passed in replaces the one of the
// same name. Each test calls start() before it touches the board. The last two tests go through
// real actions instead, to check the stored text and what survives a restart.
json::Value board_with(json::Value fields) {
  json::Value board{{"mode", "carambola"}, {"configured", true}};
  for (const auto& [key, value] : fields.items()) board[key] = value;
  return board;
}

TEST_F(ScoreTest, TheOpenCaromInningCountsInThePreviewOnly) {
  start();
  struct Case {
    const char* name;
    json::Value board;
    json::Value turns, completed, best, averages;
  };
  const json::Value open_run = board_with({{"turn", 0},
                                           {"pendingRun", 3},
                                           {"confirmedPoints", {10, 8}},
                                           {"turns", {4, 4}},
                                           {"bestRuns", {2, 5}},
                                           {"scores", {10, 8}}});
  json::Value no_run = open_run;
  no_run["pendingRun"] = 0;
  json::Value pool = open_run;
  pool["mode"] = "pool";
  // In the open run, player 0 has 10 confirmed points in 4 turns plus 3 pending, so the view shows
  // 5 turns, a best run of max(2, 3) = 3 and an average of 13/5 = 2.6. With nothing pending, or in
  // pool, the figures fall back to 10/4 = 2.5. completedTurns and confirmedPoints never take in
  // the pending run.
  const Case cases[] = {
      {"open run", open_run, {5, 4}, {4, 4}, {3, 5}, json::Value::parse("[2.6, 2.0]")},
      {"no run", no_run, {4, 4}, {4, 4}, {2, 5}, json::Value::parse("[2.5, 2.0]")},
      {"pool", pool, {4, 4}, {4, 4}, {2, 5}, json::Value::parse("[2.5, 2.0]")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    store_board("mesa-01:practice", test.board);
    const json::Value view = state();
    EXPECT_EQ(view["turns"], test.turns);
    EXPECT_EQ(view["completedTurns"], test.completed);
    EXPECT_EQ(view["bestRuns"], test.best);
    // Averages are compared as text, since a numeric comparison would not tell 2.0 from 2.
    EXPECT_EQ(json::answer_text(view["averages"]), json::answer_text(test.averages));
    EXPECT_EQ(view["innings"], 5);
    EXPECT_EQ(view["confirmedPoints"], json::Value({10, 8}));
    EXPECT_EQ(view["scores"], json::Value({10, 8}));
  }
  // The loop leaves its last board stored, so this reads the pool case.
  EXPECT_EQ(state()["statisticsVisible"], false) << "pool";
}

TEST_F(ScoreTest, AveragesRoundTheExactQuotientHalfToEven) {
  start();
  // 5/16 = 0.3125 and 7/16 = 0.4375 are exact ties at the third decimal: the first goes down to
  // the even 2, the second up to the even 8. Zero points over 3 turns is the decimal "0.0", while
  // zero turns skips the division and gives the integer "0".
  const struct {
    int points, turns;
    const char* text;
  } cases[] = {{5, 16, "0.312"}, {7, 16, "0.438"}, {17, 6, "2.833"}, {10, 4, "2.5"},
               {8, 4, "2.0"},    {0, 3, "0.0"},    {4, 0, "0"}};
  for (const auto& test : cases) {
    store_board("mesa-01:practice",
                board_with({{"confirmedPoints", {test.points, 0}}, {"turns", {test.turns, 0}}}));
    EXPECT_EQ(json::answer_text(state()["averages"][0]), test.text)
        << test.points << "/" << test.turns;
  }
}

TEST_F(ScoreTest, TheMatchTypeAndModeDecideWhatTheViewShows) {
  start();
  const struct {
    json::Value fields;
    bool statistics, turn_required;
    const char* unit;
  } cases[] = {
      {{{"matchType", "normal"}}, false, false, "puntos"},
      {{{"matchType", "tournament"}}, true, true, "puntos"},
      {{{"mode", "pool10"}}, false, false, "partidas"},
      {{{"mode", "killer"}, {"killerRule", "lives"}}, false, false, "vidas"},
      {{{"mode", "killer"}, {"killerRule", "independent"}}, false, false, "puntos"},
  };
  for (const auto& test : cases) {
    store_board("mesa-01:practice", board_with(test.fields));
    const json::Value view = state();
    EXPECT_EQ(view["statisticsVisible"], test.statistics) << test.fields;
    EXPECT_EQ(view["turnRequired"], test.turn_required) << test.fields;
    EXPECT_EQ(view["unit"], test.unit) << test.fields;
  }
}

TEST_F(ScoreTest, ARaceIsWonAtTheTargetWithALead) {
  start();
  // A winner needs the target reached and a strict lead: 3-2 is enough, 2-4 may overshoot, and 3-3
  // has no winner yet. The 5-0 rows would win on the base board, so each -1 there comes from the
  // one other field that row changes.
  const struct {
    json::Value fields;
    int winner;
  } cases[] = {
      {{{"scores", {3, 2}}}, 0},
      {{{"scores", {2, 4}}}, 1},
      {{{"scores", {3, 3}}}, -1},
      {{{"scores", {2, 2}}}, -1},
      {{{"scores", {5, 0}}, {"target", 0}}, -1},
      {{{"scores", {5, 0}}, {"multipleRaces", false}}, -1},
      {{{"scores", {5, 0}}, {"configured", false}}, -1},
      {{{"scores", {5, 0}}, {"mode", "killer"}}, -1},
  };
  for (const auto& test : cases) {
    json::Value board = board_with({{"multipleRaces", true}, {"target", 3}});
    for (const auto& [key, value] : test.fields.items()) board[key] = value;
    store_board("mesa-01:practice", board);
    EXPECT_EQ(state()["raceWinner"], test.winner) << test.fields;
  }
}

TEST_F(ScoreTest, AStoredBoardIsLaidOverTheDefaultsAsItStands) {
  start();
  // A count and a value: four zeros, one for each name.
  const json::Value four = json::Value(4, 0);
  store_board("mesa-01:practice", {{"mode", "killer"},
                                   {"names", {"A", "B", "C", "D"}},
                                   {"turns", four},
                                   {"confirmedPoints", four},
                                   {"bestRuns", four},
                                   {"shotClock", {{"running", true}}},
                                   {"killerOrder", {2, 0, 1, 3}}});
  // Missing fields are filled in to suit the board, so four names bring four empty countries. A
  // stored object replaces its default whole: shotClock keeps its single key, and without a start
  // time the remaining time reads 0 although running is true.
  json::Value view = state();
  EXPECT_EQ(view["countries"], json::Value({"", "", "", ""}));
  EXPECT_EQ(view["extensionSeconds"], 40);
  EXPECT_EQ(view["shotClock"], json::Value({{"running", true}}));
  EXPECT_EQ(view["clockRemaining"], 0);
  EXPECT_EQ(view["killerOrder"], json::Value({2, 0, 1, 3}));

  // This board replaces the previous one entirely, so killerOrder is gone. The single country is
  // kept as stored, not padded to two.
  store_board("mesa-01:practice", {{"countries", {"ar"}}});
  view = state();
  EXPECT_EQ(view["countries"], json::Value({"ar"}));
  EXPECT_FALSE(view.contains("killerOrder"));

  // Valid JSON that is not an object cannot be laid over the defaults, so the request answers 422.
  store_board("mesa-01:practice", json::Value::array({1, 2}));
  const auto broken = call("GET", "/api/score/state", admin_token());
  EXPECT_EQ(broken.status, 422);
}

TEST_F(ScoreTest, TheDefaultsAreIndependentAndStoredBodiesAreAscii) {
  json::Value first = scoreboard::Scoreboard::initial();
  const json::Value second = scoreboard::Scoreboard::initial();
  first["scores"][0] = 1;
  EXPECT_EQ(second["scores"], json::Value({0, 0}));

  start();
  carom_setup({{"names", {"Ñandú", "Luis"}}});
  // Reads the row directly, because state() would decode the escapes and hide how the text is
  // stored.
  const auto row =
      sqlite::Connection::open(data / "scoreboard.sqlite").query_one("SELECT body FROM boards");
  ASSERT_TRUE(row);
  const std::string body = row->get<std::string>(0);
  EXPECT_NE(body.find("\"names\": [\"\\u00d1and\\u00fa\", \"Luis\"]"), std::string::npos) << body;
  EXPECT_EQ(state()["names"][0], "Ñandú");
}

TEST_F(ScoreTest, ReopeningTheDatabaseKeepsEveryRow) {
  start();
  carom_setup();
  score_post("/api/score/preferences",
             R"({"tableType": "pool", "allowedModes": ["pool8"], "revision": 0})",
             {{"Authorization", "Bearer " + admin_token()}});
  const json::Value before = state();
  // The server goes before replay, and both are gone before start() builds them again, so what is
  // read afterwards can't come from the old objects' memory.
  server->stop();
  server.reset();
  replay.reset();
  start();
  EXPECT_EQ(settled(state()), settled(before));
  // Undoing the setup after the restart shows that the history is stored along with the board.
  EXPECT_EQ(apply({{"action", "undo"}})["configured"], false);
}

}  // namespace
}  // namespace zivora::testing
