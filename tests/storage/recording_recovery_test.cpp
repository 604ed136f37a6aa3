#include "table/storage/recording_recovery.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "assembly/sessions/store.h"
#include "sessions/store_fixture.h"
#include "support/update_pending.h"
#include "table/perf/performance_monitor.h"

namespace zivora::testing {
namespace {

// A RecordingRecovery of its own, on a clock the test moves, beside a Store
// whose monitor stays idle.
class RecordingRecoveryTest : public StoreTest {
 protected:
  void SetUp() override {
    sessions::StoreOptions options = quick_options();
    options.monitor_pause = std::chrono::hours(1);
    make_store(StandIn::Idle, options);
    // The monitor makes one pass at once, then pauses: the session is made
    // only after it, so that the Store's own recovery never takes up the
    // session this test drives, however late a loaded machine runs it.
    ASSERT_TRUE(eventually([&] {
      return store->performance->last_server_tick_for_test() != perf::Clock::time_point{};
    }));
    sid = store->start("mesa-01", start_body("o-1"), "k")["id"];
    interrupt();
    recovery = std::make_unique<storage::RecordingRecovery>(*store, [this] { return clock; });
  }
  // Interrupted as the monitor leaves a session: its run has ended.
  void interrupt() {
    if (const auto pid = store->recorder_pid(sid)) {
      ASSERT_EQ(::kill(*pid, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return !store->has_live_run(sid); }));
    }
    set_status("interrupted");
  }
  void set_status(const std::string& status) {
    store->db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET status=? WHERE id=?", status, sid);
    });
  }
  void capture_available(bool available) {
    store->set_capture_address([available] {
      return available ? std::string("http://127.0.0.1:9/capture/x.ts") : std::string();
    });
  }
  void tick_at(double when) {
    clock = when;
    recovery->tick();
  }
  std::size_t count(const std::string& kind) { return event_details(*store, sid, kind).size(); }
  storage::RecordingRecovery::Record record() { return *recovery->find(sid); }

  std::string sid;
  double clock = 1000;
  std::unique_ptr<storage::RecordingRecovery> recovery;
};

TEST_F(RecordingRecoveryTest, SchedulingTwiceKeepsTheFirstSeries) {
  recovery->schedule(sid);
  clock = 1003;
  recovery->schedule(sid);
  EXPECT_EQ(recovery->pending_for_test(), 1u);
  EXPECT_EQ(record().nextAt, 1005);
  EXPECT_EQ(record().attempts, 0);

  set_update_pending(*store, true);
  tick_at(2000);
  EXPECT_EQ(record().attempts, 0);
  set_update_pending(*store, false);
  tick_at(1004.9);
  EXPECT_EQ(record().attempts, 0);
  EXPECT_EQ(count("session.recovery_requested"), 0u);
}

TEST_F(RecordingRecoveryTest, FailedAttemptsAreSpacedOutAndTheThirdPausesTheSeries) {
  capture_available(false);
  recovery->schedule(sid);
  tick_at(1005);
  EXPECT_EQ(record().attempts, 1);
  EXPECT_FALSE(record().paused);
  EXPECT_EQ(count("session.automatic_reconnection_failed"), 1u);
  tick_at(1019.9);
  EXPECT_EQ(record().attempts, 1);
  tick_at(1020);
  EXPECT_EQ(record().attempts, 2);
  tick_at(1064.9);
  EXPECT_EQ(record().attempts, 2);
  tick_at(1065);
  EXPECT_EQ(record().attempts, 3);
  EXPECT_TRUE(record().paused);
  tick_at(5000);
  EXPECT_EQ(count("session.automatic_reconnection_failed"), 3u);
  EXPECT_EQ(count("session.reconnection_requires_review"), 0u);
  EXPECT_EQ(count("session.automatic_reconnection_requested"), 0u);
  EXPECT_EQ(status_of(*store, sid), "interrupted");
}

// A drive gone before a due attempt: the series waits for it as for a
// volume, and the recording goes on once the drive is back.
TEST_F(RecordingRecoveryTest, ASeriesWhoseDriveGoesWaitsForItWithoutSpendingAttempts) {
  recovery->schedule(sid);
  drive_missing = true;
  tick_at(1005);
  EXPECT_TRUE(record().awaitsVolume);
  EXPECT_EQ(record().attempts, 0);
  EXPECT_EQ(store->session(sid)["error"], zivora::store::kDriveMissing);
  tick_at(9999);
  EXPECT_EQ(event_details(*store, sid, "session.automatic_reconnection_failed"),
            std::vector<std::string>{zivora::store::kDriveMissing});
  drive_missing = false;
  tick_at(10000);
  EXPECT_EQ(status_of(*store, sid), "starting");
  EXPECT_FALSE(recovery->find(sid));
}

TEST_F(RecordingRecoveryTest, AStallAfterThreeResumedRunsGoesToReview) {
  recovery->schedule(sid);
  for (double due : {1005.0, 1020.0, 1065.0}) {
    tick_at(due);
    EXPECT_EQ(status_of(*store, sid), "starting");
    tick_at(due + 1);  // while starting, nothing is due
    interrupt();
  }
  EXPECT_EQ(count("session.automatic_reconnection_requested"), 3u);
  EXPECT_EQ(count("session.recovery_requested"), 3u);
  tick_at(1109.9);
  EXPECT_FALSE(record().paused);
  tick_at(1110);
  EXPECT_TRUE(record().paused);
  EXPECT_EQ(count("session.reconnection_requires_review"), 1u);
  tick_at(9999);
  EXPECT_EQ(count("session.reconnection_requires_review"), 1u);
  EXPECT_EQ(count("session.automatic_reconnection_requested"), 3u);
}

TEST_F(RecordingRecoveryTest, SteadyRecordingEndsTheSeriesButOnlyOverConsecutivePasses) {
  recovery->schedule(sid);
  set_status("recording");
  tick_at(1000);
  tick_at(1050);
  set_status("starting");
  tick_at(1051);
  EXPECT_FALSE(record().stableSince.has_value());
  set_status("recording");
  tick_at(1052);
  tick_at(1111.9);
  ASSERT_TRUE(recovery->find(sid));
  tick_at(1112);
  EXPECT_FALSE(recovery->find(sid));
  // A later stall gets a fresh series.
  recovery->schedule(sid);
  EXPECT_EQ(record().attempts, 0);
}

TEST_F(RecordingRecoveryTest, ClosedFailedOrVanishedSessionsLeaveThePendingTable) {
  for (const char* status : {"closed", "failed"}) {
    recovery->schedule(sid);
    set_status(status);
    tick_at(1001);
    EXPECT_FALSE(recovery->find(sid)) << status;
  }
  recovery->schedule(sid);
  store->db([&](sqlite::Connection& connection) {
    connection.execute("DELETE FROM sessions WHERE id=?", sid);
  });
  tick_at(1002);
  EXPECT_EQ(recovery->pending_for_test(), 0u);
}

// The free-space floor is 1 MiB; the wait ends an eighth above it, so that a
// volume at the floor does not start and stop the recorder in every pass.
TEST_F(RecordingRecoveryTest, AVolumeWaitResumesOnceTheVolumeHasRoomAboveTheFloor) {
  const std::uintmax_t floor = 1048576;
  const std::string gone = zivora::store::kDriveMissing;
  const std::string low = zivora::store::kDiskLow;
  store->db([&](sqlite::Connection& connection) {
    connection.execute("UPDATE sessions SET error=? WHERE id=?", low, sid);
  });
  recovery->schedule(sid);
  recovery->await_volume(sid);
  EXPECT_EQ(recovery->pending_for_test(), 1u);
  EXPECT_TRUE(record().awaitsVolume);

  // The session's error follows what the wait lacks, told once by an event
  // for each change, however many passes go by.
  struct Step {
    const char* name;
    std::function<void()> volume;
    const char* status;
    std::string error;
  };
  const Step steps[] = {
      {"the drive gone", [&] { drive_missing = true; }, "interrupted", gone},
      {"the drive still gone", [] {}, "interrupted", gone},
      {"back at the floor",
       [&] {
         drive_missing = false;
         free_bytes = floor;
       },
       "interrupted", low},
      {"just short of the headroom", [&] { free_bytes = floor + floor / 8 - 1; }, "interrupted",
       low},
      {"with the headroom", [&] { free_bytes = floor + floor / 8; }, "starting", ""},
  };
  for (const Step& step : steps) {
    step.volume();
    // Looked at in every pass: no step of the clock is waited for.
    tick_at(clock + 0.5);
    EXPECT_EQ(status_of(*store, sid), step.status) << step.name;
    const json::Value error = store->session(sid)["error"];
    EXPECT_EQ(error.is_null() ? "" : error.get<std::string>(), step.error) << step.name;
  }
  EXPECT_FALSE(recovery->find(sid));
  EXPECT_EQ(event_details(*store, sid, "session.automatic_reconnection_failed"),
            (std::vector<std::string>{gone, low}));
  EXPECT_EQ(event_details(*store, sid, "session.automatic_reconnection_requested"),
            std::vector<std::string>{"volume"});
}

TEST_F(RecordingRecoveryTest, AVolumeWaitWhoseResumeFailsTriesAgainLaterUntilItIsClosed) {
  capture_available(false);
  recovery->await_volume(sid);
  // Spaced out as a series' attempts are, and never given up: the volume
  // came back, the camera will too. One event tells of the cause, not one
  // for each try.
  struct Tick {
    double at;
    std::size_t tries;
  };
  for (const Tick& tick :
       {Tick{1000, 1}, Tick{1004.9, 1}, Tick{1005, 2}, Tick{1019.9, 2}, Tick{1020, 3},
        Tick{1064.9, 3}, Tick{1065, 4}, Tick{1109.9, 4}, Tick{1110, 5}}) {
    tick_at(tick.at);
    EXPECT_EQ(record().attempts, static_cast<int>(tick.tries)) << tick.at;
  }
  EXPECT_EQ(event_details(*store, sid, "session.automatic_reconnection_failed"),
            std::vector<std::string>{"Servidor de captura no disponible"});
  EXPECT_FALSE(record().paused);
  capture_available(true);
  tick_at(1155);
  EXPECT_EQ(status_of(*store, sid), "starting");
  EXPECT_FALSE(recovery->find(sid));

  set_status("interrupted");
  recovery->await_volume(sid);
  set_status("closed");
  tick_at(1030);
  EXPECT_FALSE(recovery->find(sid));
}

}  // namespace
}  // namespace zivora::testing
