// The health recorder on a real Store, with its clock, samplers and sealing
// in the test's hands: the rows, the events and their rules, the heartbeat,
// the sealed snapshot and the sampling thread's life.
#include "table/perf/performance_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "contract/identity/installation_identity.h"
#include "platform/errors.h"
#include "sessions/store_fixture.h"
#include "snapshot_shape.h"
#include "support/eventually.h"
#include "support/json_keys.h"
#include "support/temp_dir.h"
#include "table/capture/capture.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using perf::Clock;
using perf::MonitorOptions;
using perf::PerformanceMonitor;

class PerformanceMonitorTest : public StoreTest {
 protected:
  void SetUp() override { make_store(StandIn::Idle, store_options()); }

  void TearDown() override { release_camera_error_output(); }

  sessions::StoreOptions store_options() {
    sessions::StoreOptions options = quick_options();
    // The Store's own monitor takes one pass at a clock of 1 s and then
    // waits: it neither writes nor reports anything stale.
    options.performance.interval = 1e6;
    options.performance.clock = [] { return Clock::time_point{} + 1s; };
    // A camera process the test starts is stopped by the test alone.
    options.capture_limits.idle = 1h;
    options.capture_limits.silence = 1h;
    options.capture_limits.clock = [this] { return at(clock.load()); };
    return options;
  }

  // A monitor of the Store on the test's clock, samplers and sealing.
  std::unique_ptr<PerformanceMonitor> monitor(double interval = 2) {
    MonitorOptions options;
    options.interval = interval;
    options.clock = [this] { return at(clock.load()); };
    options.system_sample = [this] {
      json::Value figures = {{"available", true},
                             {"memoryLoadPercent", 50},
                             {"totalMemoryBytes", 2000},
                             {"availableMemoryBytes", 1000}};
      figures["cpuTimes"] = cpu_times;
      return figures;
    };
    options.process_sample = [this](int pid) -> std::optional<json::Value> {
      if (pid == unreadable_pid) return std::nullopt;
      json::Value figures = {{"pid", pid}, {"cpuSeconds", cpu_seconds.load()}};
      figures["workingSetBytes"] = 100;
      figures["privateBytes"] = 50;
      return figures;
    };
    options.protector = [this](std::string_view text, bool) {
      if (sealing_fails) throw OsError("sealing refused");
      return "sealed:" + std::string(text);
    };
    auto made = std::make_unique<PerformanceMonitor>(*store, store->capture.get(), options);
    // The Store's loop is never late unless a test says so.
    made->note_server_tick(at(1e9));
    return made;
  }

  static Clock::time_point at(double seconds) {
    return Clock::time_point{} +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  static std::vector<std::string> codes(const PerformanceMonitor& monitor) {
    std::vector<std::string> found;
    const json::Value snapshot = monitor.snapshot();
    for (const json::Value& event : snapshot["events"]) found.push_back(event["code"]);
    return found;
  }

  static json::Value last_row(const PerformanceMonitor& monitor) {
    return monitor.snapshot()["samples"].back();
  }

  fs::path snapshot_file() const { return store->data / "support" / "performance.protected"; }

  // The persisted snapshot as the fake sealing left it.
  json::Value persisted() const {
    const json::Value file = json::parse_strict(read_file(snapshot_file()));
    EXPECT_EQ(key_order(file), std::vector<std::string>{"encrypted"});
    return json::parse_strict(file["encrypted"].get<std::string>().substr(7));
  }

  // A Store whose camera program never writes a frame and leaves a child
  // that holds its error output open: once the program has ended, the
  // capture still holds it until that child is let go.
  void make_store_with_silent_camera() {
    const fs::path camera = temp.path() / "camera";
    write_file(camera,
               "#!/bin/sh\nsleep 600 </dev/null >/dev/null &\n"
               "echo $! > \"$0.new\" && mv \"$0.new\" \"$0.holder\"\nexec sleep 600\n");
    fs::permissions(camera, fs::perms::owner_all);
    store.reset();
    make_store(config_for(camera), store_options());
  }

  // Starts the capture's camera process at `heard` on the test's clock, its
  // last frame until it writes one, and leaves it without readers.
  void start_camera(double heard) {
    clock = heard;
    store->capture->unsubscribe(store->capture->subscribe());
    ASSERT_TRUE(eventually([this] { return fs::exists(temp.path() / "camera.holder"); }));
  }

  // Ends the child that holds the camera's error output, and with it what
  // the capture holds of an ended camera program.
  void release_camera_error_output() {
    const fs::path holder = temp.path() / "camera.holder";
    if (!fs::exists(holder)) return;
    ::kill(std::stoi(read_file(holder)), SIGKILL);
    fs::remove(holder);
  }

  std::atomic<double> clock{5};
  json::Value cpu_times = json::Value::array({100, 1000});
  std::atomic<double> cpu_seconds{1};
  std::atomic<int> unreadable_pid{-1};
  std::atomic<bool> sealing_fails{false};
};

TEST_F(PerformanceMonitorTest, EventCodesAndTheRepeatRule) {
  auto recorder = monitor();
  const std::string longest(80, 'a');
  for (const std::string& refused :
       {std::string("capture-no-bytes"), std::string(""), std::string("___"), longest + "b",
        std::string("dos palabras"), std::string("\xff")}) {
    recorder->event(refused, "warning");
  }
  EXPECT_TRUE(codes(*recorder).empty());

  recorder->event(longest, "warning");
  recorder->event("cámara_sin_señal_٣", "critical");  // letters and digits of any script
  recorder->event("a");                               // "info" when not given
  clock = 34.9;                                       // 29.9 s later: a repeat
  recorder->event("a");
  clock = 35;  // 30 s later: kept
  recorder->event("a");
  recorder->event("b");
  recorder->event("a");  // another code came between
  EXPECT_EQ(codes(*recorder),
            (std::vector<std::string>{longest, "cámara_sin_señal_٣", "a", "a", "b", "a"}));
  const json::Value event = recorder->snapshot()["events"][2];
  EXPECT_EQ(key_order(event), (std::vector<std::string>{"at", "code", "severity"}));
  EXPECT_EQ(event["severity"], "info");

  for (int i = 0; i < 100; ++i) recorder->event("e" + std::to_string(i));
  const json::Value events = recorder->snapshot()["events"];
  ASSERT_EQ(events.size(), 80u);
  EXPECT_EQ(events.front()["code"], "e20");
}

TEST_F(PerformanceMonitorTest, RowsCpuAndProcessFigures) {
  auto recorder = monitor();
  recorder->sample();
  json::Value row = last_row(*recorder);
  EXPECT_EQ(key_order(row), kRowKeys);
  EXPECT_TRUE(row["cpuPercent"].is_null());
  EXPECT_EQ(row["freeBytes"], UINTMAX_MAX);
  EXPECT_EQ(key_order(row["memory"]),
            (std::vector<std::string>{"available", "memoryLoadPercent", "totalMemoryBytes",
                                      "availableMemoryBytes"}));
  EXPECT_EQ(row["captureRunning"], false);
  EXPECT_EQ(row["captureSubscribers"], 0);
  EXPECT_EQ(row["recordingProcesses"], 0);
  ASSERT_EQ(row["processes"].size(), 1u);
  EXPECT_EQ(row["processes"][0].dump(), json::Value({{"pid", ::getpid()},
                                                     {"workingSetBytes", 100},
                                                     {"privateBytes", 50},
                                                     {"role", "application"}})
                                            .dump());
  EXPECT_TRUE(row["captureSilenceSeconds"].is_null());

  // 2 s later: 1 s of idle out of 4 s of CPU, and one CPU second spent.
  clock = 7;
  cpu_times = json::Value::array({100 + 10'000'000, 1000 + 40'000'000});
  cpu_seconds = 2;
  drive_missing = true;
  recorder->sample();
  row = last_row(*recorder);
  EXPECT_EQ(row["cpuPercent"], 75.0);
  EXPECT_TRUE(row["freeBytes"].is_null());
  const double cpus = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_DOUBLE_EQ(row["processes"][0]["cpuPercent"].get<double>(),
                   std::round(50 / cpus * 100) / 100);
  EXPECT_EQ(key_order(row["processes"][0]).back(), "role");

  // Without CPU times the percent is unknown and the older pair stays.
  cpu_times = nullptr;
  clock = 9;
  recorder->sample();
  EXPECT_TRUE(last_row(*recorder)["cpuPercent"].is_null());
  cpu_times = json::Value::array({100 + 20'000'000, 1000 + 80'000'000});
  clock = 11;
  recorder->sample();
  EXPECT_EQ(last_row(*recorder)["cpuPercent"], 75.0);

  // An unreadable process has no row.
  unreadable_pid = ::getpid();
  recorder->sample();
  EXPECT_TRUE(last_row(*recorder)["processes"].empty());
}

TEST_F(PerformanceMonitorTest, RingCapacityFollowsTheInterval) {
  const struct {
    double interval;
    std::size_t capacity;
  } cases[] = {{2, 150}, {0.5, 600}, {400, 1}};
  for (const auto& item : cases) {
    auto recorder = monitor(item.interval);
    for (std::size_t i = 0; i <= item.capacity; ++i) {
      clock = 5 + static_cast<double>(i) / 1000;
      recorder->sample();
    }
    const json::Value samples = recorder->snapshot()["samples"];
    EXPECT_EQ(samples.size(), item.capacity) << item.interval;
  }
}

TEST_F(PerformanceMonitorTest, CameraSilenceAndTheCaptureRows) {
  make_store_with_silent_camera();
  auto recorder = monitor();
  // Known silence of exactly 15 s: nothing; beyond it: critical.
  start_camera(10);
  clock = 25;
  recorder->sample();
  json::Value row = last_row(*recorder);
  EXPECT_EQ(row["captureRunning"], true);
  EXPECT_EQ(row["captureSilenceSeconds"], 15.0);
  ASSERT_EQ(row["processes"].size(), 2u);
  EXPECT_EQ(row["processes"][1]["role"], "capture");
  EXPECT_TRUE(codes(*recorder).empty());
  clock = 25.01;
  recorder->sample();
  EXPECT_EQ(codes(*recorder), std::vector<std::string>{"capture_no_bytes"});
  EXPECT_EQ(recorder->snapshot()["events"][0]["severity"], "critical");

  // An ended program is still the capture's while its output is open: a
  // row, but not running.
  ASSERT_EQ(::kill(store->capture->figures().pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([this] { return !store->capture->figures().running; }));
  ASSERT_TRUE(store->capture->figures().holds_process);
  recorder->sample();
  row = last_row(*recorder);
  EXPECT_EQ(row["captureRunning"], false);
  ASSERT_EQ(row["processes"].size(), 2u);
  EXPECT_EQ(row["processes"][1]["role"], "capture");

  // A process not heard of yet: unknown silence, no event.
  release_camera_error_output();
  ASSERT_TRUE(eventually([this] { return !store->capture->figures().holds_process; }));
  auto quiet = monitor();
  start_camera(0);
  clock = 100;
  quiet->sample();
  EXPECT_EQ(last_row(*quiet)["captureRunning"], true);
  EXPECT_TRUE(last_row(*quiet)["captureSilenceSeconds"].is_null());
  EXPECT_TRUE(codes(*quiet).empty());
}

TEST_F(PerformanceMonitorTest, RecordersAreWatchedFromTheStoresCopy) {
  auto recorder = monitor();
  const json::Value started = store->start("mesa-01", start_body("occ-1"), "key-1");
  recorder->sample();
  json::Value row = last_row(*recorder);
  EXPECT_EQ(row["recordingProcesses"], 1);
  ASSERT_EQ(row["processes"].size(), 2u);
  EXPECT_EQ(row["processes"][1]["role"], "recorder");
  EXPECT_EQ(row["processes"][1]["pid"], store->recorder_figures().pids.at(0));

  store->close(started["id"].get<std::string>(), "test");
  EXPECT_EQ(store->recorder_figures().count, 0u);
  recorder->sample();
  EXPECT_EQ(last_row(*recorder)["recordingProcesses"], 0);
}

TEST_F(PerformanceMonitorTest, HeartbeatFieldsAndTheMissingHeartbeat) {
  auto recorder = monitor();
  recorder->sample();
  EXPECT_FALSE(last_row(*recorder).contains("browser"));

  const json::Value answer = recorder->heartbeat(json::parse_strict(
      R"({"currentTime": 1.5, "readyState": true, "networkState": -1, "droppedFrames": 1e12,
          "totalFrames": 1000000000001, "videoWidth": 1280, "videoHeight": "720",
          "paused": false, "hidden": "no", "expectPlayback": true, "x": 1})"));
  EXPECT_EQ(answer.dump(), R"({"received":true})");
  clock = 7;
  recorder->sample();
  json::Value browser = last_row(*recorder)["browser"];
  EXPECT_EQ(key_order(browser),
            (std::vector<std::string>{"currentTime", "droppedFrames", "videoWidth", "paused",
                                      "expectPlayback", "received", "heartbeatAgeSeconds"}));
  EXPECT_EQ(browser["received"], 5.0);
  EXPECT_EQ(browser["heartbeatAgeSeconds"], 2.0);
  EXPECT_EQ(recorder->heartbeat(json::Value::array()).dump(), R"({"received":true})");

  // A visible page silent for more than 30 s, again every 30 s.
  recorder->heartbeat({{"hidden", false}});
  clock = 37;
  recorder->sample();
  EXPECT_TRUE(codes(*recorder).empty());
  clock = 37.01;
  recorder->sample();
  clock = 60;
  recorder->sample();
  EXPECT_EQ(codes(*recorder), std::vector<std::string>{"browser_heartbeat_missing"});
  clock = 67.01;
  recorder->sample();
  EXPECT_EQ(codes(*recorder).size(), 2u);

  // A hidden page is never missed.
  recorder->heartbeat({{"hidden", true}});
  clock = 500;
  recorder->sample();
  EXPECT_EQ(codes(*recorder).size(), 2u);
}

TEST_F(PerformanceMonitorTest, UnresponsiveSupervisionLoop) {
  auto recorder = monitor();
  recorder->note_server_tick(at(5));
  clock = 25;
  recorder->sample();
  EXPECT_TRUE(codes(*recorder).empty());
  clock = 25.5;
  recorder->sample();
  EXPECT_EQ(codes(*recorder), std::vector<std::string>{"recorder_supervisor_unresponsive"});
}

TEST_F(PerformanceMonitorTest, PeriodicSealedWrite) {
  auto recorder = monitor();
  // Under 10 s on the clock the first pass writes nothing.
  recorder->sample();
  EXPECT_FALSE(fs::exists(snapshot_file()));
  clock = 10;
  recorder->event("session_start_requested");
  recorder->sample();
  const json::Value first = persisted();
  EXPECT_EQ(key_order(first), kPersistedKeys);
  EXPECT_EQ(first["intervalSeconds"].dump(), "2");
  EXPECT_EQ(first["windowSeconds"], 300);
  EXPECT_EQ(first["samples"].size(), 2u);  // this pass's row included
  EXPECT_EQ(first["events"][0]["code"], "session_start_requested");
  EXPECT_EQ(first["temperaturesAvailable"], false);
  EXPECT_EQ(first["installationId"], store->installation_identity->installation_id());
  EXPECT_EQ(first["tableId"], "mesa-01");
  // The file itself is the compact sealed form.
  EXPECT_TRUE(
      read_file(snapshot_file()).starts_with(R"({"encrypted":"sealed:{\"intervalSeconds\": 2, )"));

  // Not again before 10 s have passed; a failed write waits 10 s too.
  clock = 19.9;
  recorder->sample();
  EXPECT_EQ(persisted()["samples"].size(), 2u);
  clock = 20;
  sealing_fails = true;
  recorder->sample();
  EXPECT_EQ(codes(*recorder).back(), "performance_persistence_unavailable");
  EXPECT_EQ(persisted()["samples"].size(), 2u);
  sealing_fails = false;
  clock = 29;
  recorder->sample();
  EXPECT_EQ(persisted()["samples"].size(), 2u);
  clock = 30;
  recorder->sample();
  EXPECT_EQ(persisted()["samples"].size(), 6u);

  // A figure JSON cannot hold fails the write, never the snapshot.
  auto broken = monitor();
  cpu_times = json::Value::array({0, 1});
  broken->sample();
  cpu_times = json::Value::array({std::numeric_limits<double>::quiet_NaN(), 2});
  clock = 45;
  broken->sample();
  EXPECT_EQ(codes(*broken), std::vector<std::string>{"performance_persistence_unavailable"});
  EXPECT_EQ(broken->snapshot()["samples"].size(), 2u);
}

TEST_F(PerformanceMonitorTest, ThreadLifecycle) {
  // Started twice, one thread, named for `comm`; closing ends it.
  std::atomic<int> passes{0};
  MonitorOptions options;
  options.interval = 0.05;
  options.system_sample = [&] {
    ++passes;
    return json::Value({{"available", false}});
  };
  options.protector = [](std::string_view text, bool) { return std::string(text); };
  const auto named = [] {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      // A thread that ended since the listing has no `comm` left to read.
      std::ifstream comm(task.path() / "comm");
      std::string name;
      count += std::getline(comm, name) && name == "zivora-diagnost";
    }
    return count;
  };
  const int others = named();  // the Store's own
  PerformanceMonitor running(*store, store->capture.get(), options);
  running.start();
  running.start();
  EXPECT_TRUE(eventually([&] { return passes >= 3; }));
  EXPECT_EQ(named(), others + 1);
  running.close();
  EXPECT_TRUE(eventually([&] { return named() == others; }));
  const int after = passes;
  running.start();  // a closed monitor starts nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes, after);

  // Closed before it started: the thread ends without a pass.
  std::atomic<int> never{0};
  options.system_sample = [&] {
    ++never;
    return json::Value({{"available", false}});
  };
  PerformanceMonitor closed(*store, store->capture.get(), options);
  closed.close();
  closed.start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(never, 0);

  // A pass that fails is recorded and the loop goes on; closing from the
  // sampling thread itself returns at once.
  PerformanceMonitor* self = nullptr;
  std::atomic<int> failed{0};
  options.system_sample = [&]() -> json::Value {
    if (++failed == 2) self->close();
    throw std::runtime_error("figures gone");
  };
  PerformanceMonitor failing(*store, store->capture.get(), options);
  self = &failing;
  failing.start();
  eventually([&] { return failed >= 2; });
  failing.close();
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(codes(failing), std::vector<std::string>{"performance_sample_unavailable"});
}

TEST_F(PerformanceMonitorTest, TheStoreRelaysItsEventsAndItsLoopsHeartbeat) {
  PerformanceMonitor& own = *store->performance;
  store->event(std::nullopt, "session.recording_failed");
  store->event(std::nullopt, "clip.ready");
  store->event(std::nullopt, "session.reconnection_requires_review");
  const json::Value events = own.snapshot()["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["code"], "session_recording_failed");
  EXPECT_EQ(events[0]["severity"], "critical");
  EXPECT_EQ(events[1]["code"], "clip_ready");
  EXPECT_EQ(events[1]["severity"], "info");
  EXPECT_EQ(events[2]["severity"], "info");

  // The loop keeps writing its tick: the fake clock's 1 s.
  own.note_server_tick(Clock::time_point{});
  eventually([&] { return own.last_server_tick_for_test() != Clock::time_point{}; });
  EXPECT_EQ(own.last_server_tick_for_test(), Clock::time_point{} + 1s);

  // A supervision step that fails is noted as well.
  const json::Value started = store->start("mesa-01", start_body("occ-1"), "key-1");
  store->update_config([](json::Value& config) { config["minimumFreeMB"] = "mucho"; });
  eventually([&] { return codes(own).back() == "recorder_supervisor_step_failed"; });
  EXPECT_EQ(own.snapshot()["events"].back().dump(),
            json::Value({{"at", own.snapshot()["events"].back()["at"]},
                         {"code", "recorder_supervisor_step_failed"},
                         {"severity", "warning"}})
                .dump());
  store->update_config([](json::Value& config) { config["minimumFreeMB"] = 1; });
  store->close(started["id"].get<std::string>(), "test");
}

}  // namespace
}  // namespace zivora::testing
