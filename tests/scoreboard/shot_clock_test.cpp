// The shot clock against a wall clock the test sets: the time left is
// computed whenever it is read, pauses and starts keep the period,
// extensions lengthen it, and setting the clock back gives no extra time.
#include <gtest/gtest.h>

#include <atomic>

#include "scoreboard/score_fixture.h"
#include "services/replay/replay_core/replay_error.h"
#include "services/replay/scoreboard/scoreboard.h"

namespace zivora::testing {
namespace {

// Drives a Scoreboard directly, with a time source that reads the atomic wall, so time passes only
// when a test assigns it. Every change first reads the view for the current scope and revision,
// then submits the action, and refusal() turns a thrown ReplayError into a status and message to
// compare. T and the offsets used are exact in binary, which lets start times and remaining
// seconds be compared for equality. State carries over between the steps of a test, so their order
// matters.
constexpr double T = 1'700'000'000.25;

class ShotClockTest : public ScoreTest {
 protected:
  // start() has to come first: the board is built on the replay object dereferenced on the next
  // line.
  void SetUp() override {
    start();
    board = std::make_unique<scoreboard::Scoreboard>(*replay, *replay->installation,
                                                     [this] { return wall.load(); });
  }

  json::Value view() { return board->view("mesa-01"); }

  // Overwrites any scope or revision in the body with the current ones, so a refusal seen in these
  // tests is not caused by a stale revision.
  json::Value change(json::Value body) {
    const json::Value current = view();
    body["scope"] = current["scope"];
    body["revision"] = current["revision"];
    return board->change("mesa-01", body);
  }

  // The refusal's status and message.
  std::pair<int, std::string> refusal(json::Value body) {
    try {
      change(std::move(body));
    } catch (const replay::ReplayError& error) {
      return {error.status, error.message};
    }
    // An accepted change ends up here, and the board has then really changed.
    return {200, ""};
  }

  json::Value clock(const char* command) {
    return change({{"action", "clock"}, {"command", command}});
  }

  // Declared before board, so it is initialised before the callback can read it and destroyed
  // after the board.
  std::atomic<double> wall{T};
  std::unique_ptr<scoreboard::Scoreboard> board;
};

TEST_F(ShotClockTest, TheTimeLeftFollowsTheWallClock) {
  const json::Value set = change({{"action", "setup"},
                                  {"mode", "carambola"},
                                  {"names", {"Ana", "Luis"}},
                                  {"shotSeconds", 30}});
  const json::Value started = set["shotClock"];
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["startedAt"], T);
  EXPECT_EQ(started["remaining"], 30);
  EXPECT_EQ(started["duration"], 30);
  EXPECT_EQ(started["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(json::answer_text(set["clockRemaining"]), "30.0");

  // The time left is 30 minus the seconds since the start, held between 0 and 30: 10.5 s in leaves
  // 19.5, 45 s in leaves 0, and a wall clock set back 100 s still gives 30.0, not 130.
  const struct {
    double at;
    const char* left;
  } readings[] = {{T + 10.5, "19.5"}, {T + 30, "0"}, {T + 45, "0"}, {T - 100, "30.0"}};
  for (const auto& reading : readings) {
    wall = reading.at;
    EXPECT_EQ(json::answer_text(view()["clockRemaining"]), reading.left) << reading.at - T;
  }

  wall = T + 10.5;
  // Pausing moves the time left into remaining and clears startedAt, so later wall time no longer
  // counts.
  const json::Value paused = clock("pause");
  EXPECT_EQ(paused["shotClock"], json::Value({{"id", started["id"]},
                                              {"running", false},
                                              {"remaining", 19.5},
                                              {"duration", 30},
                                              {"startedAt", nullptr}}));
  wall = T + 100;
  EXPECT_EQ(json::answer_text(view()["clockRemaining"]), "19.5") << "stopped";
  // A second pause is accepted and leaves the clock alone, but still raises the revision.
  const json::Value again = clock("pause");
  EXPECT_EQ(again["shotClock"], paused["shotClock"]);
  EXPECT_EQ(again["revision"], paused["revision"].get<int>() + 1);

  // Resuming keeps the id and counts the saved 19.5 s from the new start time.
  const json::Value resumed = clock("start");
  EXPECT_EQ(resumed["shotClock"]["startedAt"], T + 100);
  EXPECT_EQ(resumed["shotClock"]["remaining"], 19.5);
  EXPECT_EQ(resumed["shotClock"]["id"], started["id"]);

  // 100 s after the resume the 19.5 s are used up, so the pause saves 0 and start is refused. Only
  // a reset gives a full period, under a new id.
  wall = T + 200;
  clock("pause");
  EXPECT_EQ(refusal({{"action", "clock"}, {"command", "start"}}),
            std::make_pair(409, std::string("Reinicia el tiempo para otro tiro")));
  const json::Value reset = clock("reset");
  EXPECT_EQ(reset["shotClock"]["running"], true);
  EXPECT_EQ(reset["shotClock"]["remaining"], 30);
  EXPECT_NE(reset["shotClock"]["id"], started["id"]);
}

TEST_F(ShotClockTest, ExtensionsLengthenThePeriodUpToTheirNumber) {
  change({{"action", "setup"},
          {"mode", "carambola"},
          {"names", {"Ana", "Luis"}},
          {"initialTurn", 1},
          {"shotSeconds", 30},
          {"extensionsPerPlayer", 2}});
  // 12 s are left at T + 18. The default extension of 40 s makes that 52 and the duration 30 + 40
  // = 70, counted again from now. initialTurn 1 charges it to the second player.
  wall = T + 18;
  const json::Value first = clock("extension");
  EXPECT_EQ(json::answer_text(first["clockRemaining"]), "52.0");
  EXPECT_EQ(first["shotClock"]["duration"], 70);
  EXPECT_EQ(first["shotClock"]["startedAt"], T + 18);
  EXPECT_EQ(first["extensionsUsed"], json::Value({0, 1}));
  const json::Value second = clock("extension");
  EXPECT_EQ(second["shotClock"]["duration"], 110);
  EXPECT_NE(second["shotClock"]["id"], first["shotClock"]["id"]);
  EXPECT_EQ(refusal({{"action", "clock"}, {"command", "extension"}}),
            std::make_pair(409, std::string("Este jugador no tiene extensiones disponibles")));
  // Fewer extensions than already taken may not be configured.
  EXPECT_EQ(
      refusal({{"action", "setup"},
               {"mode", "carambola"},
               {"names", {"Ana", "Luis"}},
               {"extensionsPerPlayer", 1}}),
      std::make_pair(409, std::string("No reduzcas las extensiones por debajo de las ya usadas")));
  // An extension is recorded: undo takes back the clock and the count.
  const json::Value undone = change({{"action", "undo"}});
  EXPECT_EQ(undone["shotClock"], first["shotClock"]);
  EXPECT_EQ(undone["extensionsUsed"], json::Value({0, 1}));

  // Paused, then extended: still stopped, with more time.
  clock("pause");
  // The undo gave back the second extension, so this one is within the limit of two. The wall
  // clock still stands at T + 18, so the pause saved 52 s and the extension makes it 92.
  const json::Value stopped = clock("extension");
  EXPECT_EQ(stopped["shotClock"]["running"], false);
  EXPECT_TRUE(stopped["shotClock"]["startedAt"].is_null());
  EXPECT_EQ(json::answer_text(stopped["shotClock"]["remaining"]), "92.0");
}

TEST_F(ShotClockTest, ClockCommandsNeedAShotTimeAndAKnownCommand) {
  const json::Value set =
      change({{"action", "setup"}, {"mode", "pool"}, {"names", {"Ana", "Luis"}}});
  EXPECT_EQ(set["shotClock"]["running"], false) << "no shot time, no countdown";
  EXPECT_EQ(set["shotClock"]["duration"], 0);
  // The missing shot time is reported before the command is looked at, so even the unknown "volar"
  // gets the 409 and not the 422.
  for (const char* command : {"start", "extension", "volar"})
    EXPECT_EQ(refusal({{"action", "clock"}, {"command", command}}),
              std::make_pair(409, std::string("Configura el tiempo por tiro")));
  change({{"action", "setup"}, {"mode", "pool"}, {"names", {"Ana", "Luis"}}, {"shotSeconds", 20}});
  // The null entry stands for a body with no command at all.
  for (const json::Value& command : {json::Value("stop"), json::Value(1), json::Value()}) {
    json::Value body{{"action", "clock"}};
    if (!command.is_null()) body["command"] = command;
    EXPECT_EQ(refusal(body), std::make_pair(422, std::string("Control de tiempo inválido")));
  }
  // A shot time alone grants no extensions; this setup names no number of them.
  EXPECT_EQ(refusal({{"action", "clock"}, {"command", "extension"}}),
            std::make_pair(409, std::string("Este jugador no tiene extensiones disponibles")));
}

// Pauses and starts leave no history: an undo goes back past them to the
// last recorded action, with the clock as it was then.
TEST_F(ShotClockTest, UndoSkipsClockCommandsThatAreNotRecorded) {
  change({{"action", "setup"},
          {"mode", "carambola"},
          {"names", {"Ana", "Luis"}},
          {"shotSeconds", 30},
          {"initialTurn", 0}});
  wall = T + 5;
  const json::Value scored = change({{"action", "point"}, {"player", 1}, {"delta", 1}});
  clock("pause");
  clock("start");
  // Takes back the point, not the pause or the start, and brings back the clock begun by the setup
  // at T.
  const json::Value undone = change({{"action", "undo"}});
  EXPECT_EQ(undone["scores"], json::Value({0, 0}));
  EXPECT_EQ(undone["shotClock"]["startedAt"], T);
  // The pause, the start and the undo each add one: undo restores the board but never turns the
  // revision back.
  EXPECT_EQ(undone["revision"], scored["revision"].get<int>() + 3);
}

TEST_F(ShotClockTest, AMatchRestartKeepsTheClockStoppedAndTheStartTimeMoving) {
  change({{"action", "setup"},
          {"mode", "carambola"},
          {"names", {"Ana", "Luis"}},
          {"shotSeconds", 30},
          {"initialTurn", 0}});
  // The 30 s ran out long before, yet the restart brings back the full period, stopped, and moves
  // the match start to the present.
  wall = T + 60;
  const json::Value restarted = change({{"action", "reset_match"}});
  EXPECT_EQ(restarted["matchStartedAt"], T + 60);
  EXPECT_EQ(restarted["shotClock"]["running"], false);
  EXPECT_EQ(restarted["shotClock"]["remaining"], 30);

  change({{"action", "setup"}, {"newMatch", true}, {"mode", "carambola"}, {"names", {"A", "B"}}});
  EXPECT_TRUE(change({{"action", "reset_match"}})["matchStartedAt"].is_null());
}

}  // namespace
}  // namespace zivora::testing
