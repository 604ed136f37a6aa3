/*
 * Drives Store::recover on a session whose recorder has already ended and checks the run list on
 * disk, the recorded events and the refusals. SetUp leaves one interrupted session whose last
 * listed part ends at 60 s, so the expected offsets and gaps are worked out against 60. Tests move
 * the session's created time in the database to choose how far the wall clock has run since the
 * start. A test that resumes again after a run has ended calls ended_interrupted first, because a
 * resume waits for the previous recorder's end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "platform/errors.h"
#include "sessions/store_fixture.h"
#include "shared/media/recorded_parts.h"
#include "support/update_pending.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

class SessionRecoveryTest : public StoreTest {
 protected:
  void SetUp() override {
    sessions::StoreOptions options = quick_options();
    // Automatic reconnection stays out of these tests: its clock never moves.
    options.reconnection_clock = [] { return 0.0; };
    make_store(config_for(write_recorder(temp.path(), StandIn::ListsAndExits)), options);
    sid = store->start("mesa-01", start_body("o-1"), "k")["id"];
    ended_interrupted();
    folder = store->media(sid);
    // The first run listed a part ending at 60 s.
    write_file(folder / "part-000001.mp4", "mp4");
    // The recorder listed 0-2 s itself, so the index now holds two parts with a hole between them.
    // The temporary stream closes at the end of the statement, which puts the line on disk before
    // the Store reads it.
    std::ofstream(folder / "segments.csv", std::ios::app) << "part-000001.mp4,58.0,60.0\n";
  }
  // Positive values put the start in the past, negative ones in the future, which is how a clock
  // set back looks to the Store.
  void created_seconds_ago(double seconds) {
    const auto created =
        std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::duration<double>(seconds));
    store->db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET created=? WHERE id=?", store::time_text(created),
                         sid);
    });
  }
  void use_recorder(StandIn kind) {
    const std::string recorder = write_recorder(temp.path(), kind).string();
    store->update_config([&](json::Value& config) { config["ffmpeg"] = recorder; });
  }
  json::Value runs() { return json::parse_strict(read_file(folder / "recoveries.json")); }
  // The session interrupted and its recorder's end done with, which a
  // resume waits for.
  void ended_interrupted() {
    ASSERT_TRUE(eventually(
        [&] { return status_of(*store, sid) == "interrupted" && !store->has_live_run(sid); }));
  }
  json::Value recovery_detail(std::size_t n) {
    return json::parse_strict(event_details(*store, sid, "session.recovery_requested").at(n));
  }

  std::string sid;
  fs::path folder;
};

TEST_F(SessionRecoveryTest, AResumedRunStartsAfterTheGapSinceTheLastPart) {
  // With the start 100 s back and the last part ending at 60 s, the resume point is about 100 and
  // the gap about 100 - 60 = 40. The tolerance of 2 takes up the time that passes before recover
  // reads the clock.
  created_seconds_ago(100);
  use_recorder(StandIn::Idle);
  const json::Value view = store->recover(sid);
  EXPECT_EQ(view["status"], "starting");
  EXPECT_TRUE(view["error"].is_null());

  const json::Value list = runs();
  ASSERT_EQ(list.size(), 1u);
  const std::string index = list[0]["index"];
  // 45 is 9 for "recovery-", 32 for the characters that tell the runs apart and 4 for ".csv".
  EXPECT_TRUE(index.starts_with("recovery-") && index.ends_with(".csv") && index.size() == 45);
  EXPECT_NEAR(list[0]["offset"].get<double>(), 100, 2);
  EXPECT_EQ(list[0].begin().key(), "index");
  EXPECT_NO_THROW(store::parse_time_text(list[0]["startedAt"].get<std::string>()));
  // Written in the stored form, through a temporary file that is gone.
  EXPECT_TRUE(read_file(folder / "recoveries.json").starts_with(R"([{"index": "recovery-)"));
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
  EXPECT_EQ(store->active_index(sid), index);
  EXPECT_TRUE(store->recording(sid));
  const json::Value detail = recovery_detail(0);
  EXPECT_EQ(detail["previousEnd"], 60.0);
  EXPECT_NEAR(detail["resumedAt"].get<double>(), 100, 2);
  EXPECT_NEAR(detail["gapSeconds"].get<double>(), 40, 2);

  // A second request while the run goes on changes nothing.
  EXPECT_EQ(store->recover(sid)["status"], "starting");
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(event_details(*store, sid, "session.recovery_requested").size(), 1u);
}

TEST_F(SessionRecoveryTest, EachRecoveryAppendsARunAndAClockSetBackLeavesNoGap) {
  created_seconds_ago(-1000);  // the wall clock went back since the start
  store->recover(sid);
  ended_interrupted();
  // The elapsed time would be about -1000 s, before the last part's end, so the resume point is
  // held at 60.0 and the gap is 60 - 60 = 0.
  const json::Value first = recovery_detail(0);
  EXPECT_EQ(first["resumedAt"], 60.0);
  EXPECT_EQ(first["gapSeconds"], 0.0);

  store->recover(sid);
  const json::Value list = runs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0]["index"], list[1]["index"]);
  // The first recovery run listed its part at 0-2 s on its own timeline.
  EXPECT_EQ(list[1]["offset"], 62.0);
  // Parts 0 and 1 come from the first run; part 2 is the first recovery's 0-2 s shifted by its
  // offset of 60. More may follow, as the second recovery's recorder lists a part of its own.
  const json::Value parts = store->segments(sid);
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts[2]["start"], 60.0);
  EXPECT_EQ(parts[2]["end"], 62.0);
}

TEST_F(SessionRecoveryTest, RefusesWhatIsNotAnInterruptedRecording) {
  auto refusal = [&](const std::string& id) -> std::pair<int, std::string> {
    try {
      store->recover(id);
    } catch (const ApiError& error) {
      return {error.status(), error.message()};
    }
    return {0, ""};
  };
  set_update_pending(*store, true);
  EXPECT_EQ(refusal(sid),
            std::make_pair(409, std::string("Actualización en curso; espera a que termine")));
  set_update_pending(*store, false);
  EXPECT_EQ(refusal(std::string(32, 'a')).first, 404);

  write_file(folder / "recoveries.json", "{no es json");
  // Not an ApiError, so the helper above cannot be used. The damaged list must stay as it is,
  // since writing a new one would lose the runs it named.
  EXPECT_THROW(store->recover(sid), media::UnreadableRecording);
  EXPECT_EQ(read_file(folder / "recoveries.json"), "{no es json");
  fs::remove(folder / "recoveries.json");

  store->close(sid, "manual");
  EXPECT_EQ(refusal(sid),
            std::make_pair(409, std::string("Solo se puede recuperar una grabación interrumpida")));
  EXPECT_FALSE(fs::exists(folder / "recoveries.json"));
}

// A refused resume (no room, no camera capture to read) leaves the session
// and its run list as they were, however often it is asked, as the
// Center's lease asks every 3 s; allowed again, a resume adds its one run.
TEST_F(SessionRecoveryTest, RefusedResumesLeaveTheRunListAsItWas) {
  const auto capture_from = [this](std::string address) {
    store->set_capture_address([address] { return address; });
  };
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::function<void()> allow;
    std::pair<int, std::string> refusal;
  };
  const Case cases[] = {
      {"no room",
       [&] { free_bytes = 0; },
       [&] { free_bytes = UINTMAX_MAX; },
       {507, "Espacio libre insuficiente"}},
      {"no capture",
       [&] { capture_from(""); },
       [&] { capture_from("http://127.0.0.1:9/capture/x.ts"); },
       {503, "Servidor de captura no disponible"}},
  };
  const fs::path list = folder / "recoveries.json";
  // Tells a missing file from an empty one; before the first case nothing has been resumed and
  // there is no list.
  const auto list_text = [&]() -> std::optional<std::string> {
    if (!fs::exists(list)) return std::nullopt;
    return read_file(list);
  };
  // Exits lists no part, so the count of two segments holds for the second case too, and the
  // session is interrupted again after each allowed resume.
  use_recorder(StandIn::Exits);
  std::size_t runs_before = 0;
  for (const Case& c : cases) {
    const std::optional<std::string> before = list_text();
    c.refuse();
    for (int attempt = 0; attempt < 100; ++attempt)
      ASSERT_EQ(refusal([&] { store->recover(sid); }), c.refusal) << c.name;
    EXPECT_EQ(list_text(), before) << c.name;
    const json::Value view = store->session(sid);
    EXPECT_EQ(view["status"], "interrupted") << c.name;
    EXPECT_EQ(view["error"], "Cámara o motor detenido; consulta registro local") << c.name;
    EXPECT_EQ(store->segments(sid).size(), 2u) << c.name;

    c.allow();
    EXPECT_EQ(store->recover(sid)["status"], "starting") << c.name;
    EXPECT_EQ(runs().size(), ++runs_before) << c.name;
    ended_interrupted();
  }
}

}  // namespace
}  // namespace zivora::testing
