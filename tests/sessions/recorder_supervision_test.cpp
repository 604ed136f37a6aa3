#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "assembly/sessions/store.h"
#include "sessions/store_fixture.h"
#include "support/media_marker.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

const std::string kCamera = "Cámara o motor detenido; consulta registro local";
const std::string kDriveNotAnswering =
    "La unidad de videos no responde; la grabación seguirá sola cuando responda";

class RecorderSupervisionTest : public StoreTest {
 protected:
  std::string start(const std::string& occupancy = "o-1") {
    return store->start("mesa-01", start_body(occupancy), "k-" + occupancy)["id"];
  }
  // Ends the monitor so that its reconnection records can be read.
  bool scheduled(const std::string& sid) {
    EXPECT_TRUE(store->stop(std::chrono::seconds(10)));
    return store->recording_recovery->find(sid).has_value();
  }
  std::string error_of(const std::string& sid) {
    const json::Value error = store->session(sid)["error"];
    return error.is_null() ? "" : error.get<std::string>();
  }
};

TEST_F(RecorderSupervisionTest, AFirstListedPartConfirmsTheRecordingOnce) {
  make_store(StandIn::ListsPart);
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));
  EXPECT_TRUE(store->session(sid)["recordingConfirmed"]);
  // Later passes change nothing; stopping waits for the pass under way.
  ASSERT_TRUE(store->stop(std::chrono::seconds(10)));
  EXPECT_EQ(event_kinds(*store, sid),
            (std::vector<std::string>{"session.start_requested", "session.recording_started"}));
  EXPECT_FALSE(scheduled(sid));
}

TEST_F(RecorderSupervisionTest, RecordersThatStopOrNeverStartAreInterruptedAndReconnected) {
  struct Case {
    StandIn kind;
    const char* name;
    bool listed_a_part;  // may have been confirmed before it ended
  };
  for (const Case& c : {Case{StandIn::Idle, "no first part in time", false},
                        Case{StandIn::ListsNoLength, "only a line of no length in time", false},
                        Case{StandIn::Exits, "ended by itself", false},
                        Case{StandIn::ListsAndExits, "ended with a listed part", true}}) {
    json::Value config = config_for(write_recorder(temp.path(), c.kind));
    config["dataDir"] = (temp / c.name).string();
    make_store(config, quick_options());
    const std::string sid = start();
    ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; })) << c.name;
    EXPECT_EQ(error_of(sid), kCamera) << c.name;
    // Stopping the monitor lets the pass that interrupted the session end.
    EXPECT_TRUE(scheduled(sid)) << c.name;
    const std::vector<std::string> kinds = event_kinds(*store, sid);
    EXPECT_EQ(kinds.back(), "session.recording_interrupted") << c.name;
    if (!c.listed_a_part) {
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "session.recording_started"), 0) << c.name;
    }
    EXPECT_FALSE(store->recording(sid)) << c.name;
  }
}

TEST_F(RecorderSupervisionTest, AnIndexUnchangedForLongerThanTheLimitIsAStall) {
  sessions::StoreOptions options = quick_options();
  options.stall_limit = std::chrono::seconds(30);
  make_store(config_for(write_recorder(temp.path(), StandIn::ListsPart)), options);
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));
  const int pid = store->recorder_pid(sid).value();
  fs::last_write_time(store->media(sid) / "segments.csv",
                      fs::file_time_type::clock::now() - std::chrono::seconds(31));
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; }));
  EXPECT_EQ(error_of(sid), kCamera);
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_TRUE(scheduled(sid));
}

// The index of a confirmed recording gone from under it (its folder
// removed, a drive swapped at a subfolder): the recorder writes where
// nobody reads, and it stalls as though the index stood still since the
// run began.
TEST_F(RecorderSupervisionTest, AnIndexGoneFromUnderARecordingIsAStall) {
  sessions::StoreOptions options = quick_options();
  options.stall_limit = std::chrono::seconds(3);
  make_store(config_for(write_recorder(temp.path(), StandIn::ListsPart)), options);
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));
  const int pid = store->recorder_pid(sid).value();
  fs::remove(store->media(sid) / "segments.csv");
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; }));
  EXPECT_EQ(error_of(sid), kCamera);
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_TRUE(scheduled(sid));
}

// A session cut off from its volume waits for it, however long, and goes on
// in a new run once the volume is back with room: space freed, the drive
// plugged in again, the media folder back in place.
TEST_F(RecorderSupervisionTest, AVolumeWithTooLittleSpaceOrGoneIsAwaitedAndTheRecordingResumes) {
  const std::string missing =
      "Unidad de videos no disponible; reconéctala para recuperar la grabación";
  mark_media_root(temp / "media", temp / "data");
  struct Case {
    const char* name;
    std::string error;
    std::function<void()> cut;
    std::function<void()> restore;
  };
  const Case cases[] = {
      {"too little space", "Disco insuficiente", [&] { free_bytes = 1048575; },
       [&] { free_bytes = UINTMAX_MAX; }},
      {"the drive gone", missing, [&] { drive_missing = true; }, [&] { drive_missing = false; }},
      {"the media folder gone", missing, [&] { fs::rename(temp / "media", temp / "media-gone"); },
       [&] { fs::rename(temp / "media-gone", temp / "media"); }},
  };
  json::Value config = config_for(write_recorder(temp.path(), StandIn::ListsPart));
  config["mediaDirectory"] = (temp / "media").string();
  sessions::StoreOptions options = quick_options();
  // The stand-in lists one part and no more: a loaded machine must not
  // see it stall before the volume is cut.
  options.stall_limit = std::chrono::minutes(5);
  options.free_space = [this](const fs::path& folder) -> std::uintmax_t {
    if (drive_missing) {
      throw fs::filesystem_error("space", folder, std::make_error_code(std::errc::no_such_device));
    }
    return std::min<std::uintmax_t>(free_bytes, fs::space(folder).available);
  };
  make_store(config, options);
  int occupancy = 0;
  for (const Case& c : cases) {
    const std::string sid = start("o-" + std::to_string(++occupancy));
    ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; })) << c.name;
    c.cut();
    ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; })) << c.name;
    EXPECT_EQ(error_of(sid), c.error) << c.name;
    // The interruption's event follows its row; then passes go by, and
    // without the volume nothing is tried.
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> kinds = event_kinds(*store, sid);
      return std::count(kinds.begin(), kinds.end(), "session.recording_interrupted") == 1;
    })) << c.name;
    const std::size_t events = event_kinds(*store, sid).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(status_of(*store, sid), "interrupted") << c.name;
    EXPECT_EQ(event_kinds(*store, sid).size(), events) << c.name;

    c.restore();
    ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; })) << c.name;
    EXPECT_EQ(event_details(*store, sid, "session.automatic_reconnection_requested"),
              std::vector<std::string>{"volume"})
        << c.name;
    EXPECT_EQ(event_details(*store, sid, "session.recovery_requested").size(), 1u) << c.name;
    store->close(sid, "manual");
  }
}

// A drive that stops answering (every call waits, as under a hung
// controller) interrupts its recording with the drive's reason once it has
// answered nothing for the stall limit, while the table answers at once: a
// start finds the table busy, a resume the drive not answering. The
// recording goes on by itself once the drive answers again.
TEST_F(RecorderSupervisionTest, ADriveThatStopsAnsweringInterruptsItsRecordingUntilItAnswers) {
  sessions::StoreOptions options = quick_options();
  options.stall_limit = std::chrono::seconds(3);
  make_store(config_for(write_recorder(temp.path(), StandIn::ListsPart)), options);
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));

  drive_hangs = true;
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; }));
  EXPECT_EQ(error_of(sid), kDriveNotAnswering);
  ASSERT_TRUE(eventually([&] { return !store->has_live_run(sid); }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal([&] { start("o-2"); }),
            std::make_pair(409, std::string("La mesa ya tiene una sesión activa o interrumpida")));
  EXPECT_EQ(refusal([&] { store->recover(sid); }),
            std::make_pair(503, std::string("La unidad de videos no responde; revisa su conexión y "
                                            "vuelve a intentar")));
  // Refused at once: the call that hangs is not asked again.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

  drive_hangs = false;
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; })) << error_of(sid);
  EXPECT_EQ(event_details(*store, sid, "session.automatic_reconnection_requested"),
            std::vector<std::string>{"volume"});
}

// The wait outlives the server: the next start takes it up again.
TEST_F(RecorderSupervisionTest, AVolumeWaitOutlivesARestartOfTheServer) {
  make_store(StandIn::ListsPart);
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));
  free_bytes = 0;
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; }));
  store.reset();

  make_store(StandIn::ListsPart);
  EXPECT_EQ(status_of(*store, sid), "interrupted");
  EXPECT_EQ(error_of(sid), "Disco insuficiente");
  free_bytes = UINTMAX_MAX;
  EXPECT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));
}

TEST_F(RecorderSupervisionTest, TheMonitorOutlivesASessionItCannotRead) {
  make_store(StandIn::ListsPart);
  const std::string lost = start("o-1");
  store->db([&](sqlite::Connection& connection) {
    connection.execute("DELETE FROM sessions WHERE id=?", lost);
  });
  const std::string sid = start("o-2");
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));
}

TEST_F(RecorderSupervisionTest, TheMonitorOutlivesAFailingReconnectionTick) {
  std::atomic<double> clock{1000};
  sessions::StoreOptions options = quick_options();
  options.reconnection_clock = [&clock] { return clock.load(); };
  make_store(config_for(write_recorder(temp.path(), StandIn::Exits)), options);
  // Neither the attempt's event nor its failure event can be written, so
  // the reconnection tick itself fails.
  store->db([](sqlite::Connection& connection) {
    connection.exec(
        "CREATE TRIGGER no_reconnection_events BEFORE INSERT ON events "
        "WHEN NEW.kind LIKE 'session.automatic_reconnection%' "
        "BEGIN SELECT RAISE(ABORT, 'rechazado'); END");
  });
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; }));
  {
    // The pass that wrote the status schedules the reconnection before it
    // lets the lock go; a clock moved earlier would push the attempt back.
    store->serialized([&] { clock = 1005; });
  }
  // The attempt resumed the session; later passes still supervise the new
  // recorder, which ends at once and is interrupted again.
  ASSERT_TRUE(eventually(
      [&] { return event_details(*store, sid, "session.recording_interrupted").size() == 2; }));
  EXPECT_EQ(event_details(*store, sid, "session.recovery_requested").size(), 1u);
  EXPECT_EQ(status_of(*store, sid), "interrupted");
}

// Nobody waits for another recorder's end. While the monitor ends a
// recorder that hears neither its stop command nor the terminate signal
// (held here until the test kills it), the session reads interrupted at
// once and keeps its one live run: a start and a resume are refused at
// once, a close by hand answers at once and has the last word, and no
// sweep touches the folder.
TEST_F(RecorderSupervisionTest, NobodyWaitsWhileTheMonitorEndsARecorder) {
  sessions::StoreOptions options = quick_options();
  options.stop_grace = std::chrono::minutes(10);
  make_store(config_for(write_recorder(temp.path(), StandIn::Stubborn)), options);
  const std::string sid = start();
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));
  const int pid = store->recorder_pid(sid).value_or(-1);
  const fs::path unlisted = store->media(sid) / "part-000009.mp4";
  write_file(unlisted, "escribiéndose");
  free_bytes = 0;
  ASSERT_TRUE(eventually([&] { return !store->recording(sid); }));

  EXPECT_TRUE(store->has_live_run(sid));
  EXPECT_EQ(status_of(*store, sid), "interrupted");
  EXPECT_EQ(error_of(sid), "Disco insuficiente");
  free_bytes = UINTMAX_MAX;
  EXPECT_EQ(refusal([&] { start("o-2"); }),
            std::make_pair(409, std::string("La mesa ya tiene una sesión activa o interrumpida")));
  EXPECT_EQ(refusal([&] { store->recover(sid); }),
            std::make_pair(409, std::string("La grabación anterior todavía se está deteniendo; "
                                            "vuelve a intentar en unos segundos")));
  EXPECT_EQ(store->close(sid, "manual")["status"], "closed");
  // All of it answered while the recorder still ran.
  ASSERT_TRUE(platform::process_alive(pid));
  EXPECT_TRUE(fs::exists(unlisted));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !store->has_live_run(sid); }));
  EXPECT_FALSE(fs::exists(unlisted));
  EXPECT_EQ(status_of(*store, sid), "closed");
  EXPECT_EQ(event_details(*store, sid, "session.recovery_requested").size(), 0u);
  EXPECT_FALSE(scheduled(sid));
}

}  // namespace
}  // namespace zivora::testing
