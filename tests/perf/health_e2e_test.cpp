// The table server's health recorder as a venue runs it: the recorder
// service of the development build on a loopback port with the built-in test
// camera and the real ffmpeg. Its sealed snapshot is opened with
// zivora_unseal, as the support services open it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/local_http.h"
#include "platform/process.h"
#include "snapshot_shape.h"
#include "support/eventually.h"
#include "support/json_keys.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// Goes into the service's configuration and into the header that call() sends; the two must match
// for a request to be accepted.
constexpr const char* kToken = "token-de-prueba-salud-con-mas-de-24-caracteres";

// Reads a name and a number, then skips the rest of the line with its unit. For "MemTotal: 16384
// kB" it returns 16384; it returns 0 when the entry is not found.
std::uint64_t mem_total_kib() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  std::uint64_t value = 0;
  while (meminfo >> name >> value) {
    if (name == "MemTotal:") return value;
    meminfo.ignore(1 << 10, '\n');
  }
  return 0;
}

// Each test starts its own server with its own directory and ports. TearDown also runs when an
// assertion in SetUp fails, so a server that never became ready is still stopped.
class HealthE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = unused_port();
    const Value config = {
        {"apiToken", kToken},        {"host", "127.0.0.1"},        {"port", port_},
        {"tableId", "mesa-01"},      {"source", "testsrc"},        {"minimumFreeMB", 1},
        {"dataDir", data_.string()}, {"replayPort", unused_port()}};
    write_file(dir_ / "config.json", config.dump());
    platform::SpawnOptions options;
    // Both streams append to one file, so neither overwrites the other and log() shows them
    // together.
    options.out = platform::Redirect::append_to(dir_ / "service.log");
    options.err = platform::Redirect::append_to(dir_ / "service.log");
    // Points the service's per-user folder into the temporary directory, away from the real one.
    options.env_overrides = {{"LOCALAPPDATA", (dir_ / "local").string()}};
    server_ = platform::Process::spawn({ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q", "--service",
                                        "recorder", "--config", (dir_ / "config.json").string()},
                                       options);
    ASSERT_TRUE(until([&] { return call("/api/v1/health").value("status", "") == "ok"; }, 60s))
        << log();
  }

  void TearDown() override {
    // A stopped process cannot act on a request to end, so a camera left stopped by a failed
    // assertion is resumed first. The check above zero is essential: kill with -1 would signal
    // every process the user may signal.
    if (camera_pid_ > 0) ::kill(camera_pid_, SIGCONT);
    server_.stop(30s);
  }

  // Gives empty text when there is no log yet, so it can be used in any failure message.
  std::string log() const {
    return fs::exists(dir_ / "service.log") ? read_file(dir_ / "service.log") : "";
  }

  Value call(const std::string& path, const std::optional<Value>& body = std::nullopt,
             http::Headers extra = {}) {
    http::Headers headers{{"Authorization", std::string("Bearer ") + kToken},
                          {"Content-Type", "application/json"},
                          {"X-Rur-Panel", "1"}};
    for (const auto& [name, value] : extra) headers.add(name, value);
    return http::json_request(port_, path, body, headers);
  }

  // A condition whose read fails counts as not yet.
  static bool until(const std::function<bool()>& condition, std::chrono::seconds limit) {
    // Early reads can meet a server that is not listening yet or a file that is not complete; both
    // just lead to another try until the limit.
    return eventually(
        [&] {
          try {
            return condition();
          } catch (const std::exception&) {
            return false;
          }
        },
        limit);
  }

  fs::path snapshot_file() const { return data_ / "support" / "performance.protected"; }

  // The persisted snapshot opened with the tests' tool; null when there is
  // none or it cannot be opened.
  Value persisted() const {
    if (!fs::exists(snapshot_file())) return nullptr;
    platform::RunOptions options;
    const platform::RunResult opened =
        platform::run({ZIVORA_UNSEAL, snapshot_file().string()}, 30s, options);
    if (opened.exit_code != 0) return nullptr;
    return json::parse_strict(opened.stdout_text);
  }

  // Waits until the persisted snapshot satisfies `condition`; the snapshot
  // then, else null.
  Value persisted_until(const std::function<bool(const Value&)>& condition,
                        std::chrono::seconds limit) {
    // until() reports only true or false, so the matching snapshot is carried out through this
    // variable. It is the very one that was tested, not a later read that might no longer match.
    Value found = nullptr;
    until(
        [&] {
          const Value document = persisted();
          if (document.is_null() || !condition(document)) return false;
          found = document;
          return true;
        },
        limit);
    return found;
  }

  static bool has_event(const Value& document, const std::string& code) {
    for (const Value& event : document["events"]) {
      if (event["code"] == code) return true;
    }
    return false;
  }

  // The order matters: data_ is built from dir_, and the server, declared later, is destroyed
  // before the directory it writes to.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  std::uint16_t port_ = 0;
  platform::Process server_;
  // Set only while the camera process is stopped; -1 means there is nothing to resume.
  int camera_pid_ = -1;
};

TEST_F(HealthE2E, SealedSnapshotRecordingAndCameraStall) {
  // Soon after the start (about 10 s on an idle machine), the sealed file
  // in its compact form.
  ASSERT_TRUE(until([&] { return fs::exists(snapshot_file()); }, 60s)) << log();
  const Value file = json::parse_strict(read_file(snapshot_file()));
  // The file shows a single key and nothing about the table in plain form. The comparison after it
  // also rules out spaces and a final line break.
  EXPECT_EQ(key_order(file), std::vector<std::string>{"encrypted"});
  EXPECT_EQ(read_file(snapshot_file()),
            "{\"encrypted\":\"" + file["encrypted"].get<std::string>() + "\"}");

  const Value first = persisted_until([](const Value& d) { return d["samples"].size() >= 2; }, 30s);
  ASSERT_TRUE(first.is_object()) << log();
  EXPECT_EQ(key_order(first), kPersistedKeys);
  // The dump is compared because 2.0 would equal 2 as a number but be written differently.
  EXPECT_EQ(first["intervalSeconds"].dump(), "2");
  EXPECT_EQ(first["windowSeconds"], 300);
  EXPECT_EQ(first["logicalCPUs"], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(first["temperaturesAvailable"], false);
  const Value identity = json::parse_strict(read_file(data_ / "identity" / "installation.json"));
  EXPECT_EQ(first["installationId"], identity["installationId"]);
  EXPECT_EQ(first["tableId"], "mesa-01");

  const Value row = first["samples"].back();
  EXPECT_EQ(key_order(row), kRowKeys);
  // The system reports KiB and the snapshot bytes, so 16384 becomes 16777216.
  EXPECT_EQ(row["memory"]["totalMemoryBytes"], mem_total_kib() * 1024);
  EXPECT_TRUE(row["cpuPercent"].is_number());
  const Value application = row["processes"][0];
  EXPECT_EQ(key_order(application),
            (std::vector<std::string>{"pid", "workingSetBytes", "privateBytes", "readBytes",
                                      "writeBytes", "cpuPercent", "role"}));
  // The first process listed is the one this test started, which ties the row to this server and
  // no other.
  EXPECT_EQ(application["pid"], server_.pid());
  EXPECT_EQ(application["role"], "application");

  // A recording: its events and the three kinds of process.
  const Value started = call("/api/v1/tables/mesa-01/sessions",
                             Value{{"externalInstallationId", "instalacion"},
                                   {"branchId", "sucursal"},
                                   {"pointId", "punto"},
                                   {"accountId", "cuenta"},
                                   {"occupancyId", "ocupacion-salud"}},
                             {{"Idempotency-Key", "apertura-salud"}});
  const std::string sid = started.at("id");
  const auto roles_of = [](const Value& sample) {
    std::vector<std::string> roles;
    for (const Value& process : sample["processes"]) roles.push_back(process["role"]);
    return roles;
  };
  // The event and the processes must appear in the same snapshot. The order of the roles is part
  // of the condition, because the camera's pid is later taken from the second entry.
  const Value recording = persisted_until(
      [&](const Value& d) {
        return has_event(d, "session_recording_started") &&
               roles_of(d["samples"].back()) ==
                   std::vector<std::string>{"application", "capture", "recorder"};
      },
      60s);
  ASSERT_TRUE(recording.is_object()) << log();
  // Each code must occur at least once, and every occurrence must have just these three keys and
  // be informational.
  for (const char* code : {"session_start_requested", "session_recording_started"}) {
    bool seen = false;
    for (const Value& event : recording["events"]) {
      if (event["code"] != code) continue;
      seen = true;
      EXPECT_EQ(key_order(event), (std::vector<std::string>{"at", "code", "severity"}));
      EXPECT_EQ(event["severity"], "info");
    }
    EXPECT_TRUE(seen) << code;
  }
  const Value& busy = recording["samples"].back();
  EXPECT_EQ(busy["captureRunning"], true);
  EXPECT_EQ(busy["recordingProcesses"], 1);
  EXPECT_GE(busy["captureSubscribers"].get<int>(), 1);

  // The camera process stopped while readers wait on the capture: the
  // recorder, and viewers holding a grant who come every 2 s, as viewers who
  // retry would.
  const Value grant =
      call("/api/v1/broadcast-grants",
           Value{{"tableId", "mesa-01"}, {"name", "Visor"}, {"hours", 1}, {"local", true}});
  const std::string address = "http://127.0.0.1:" + std::to_string(port_) + "/broadcast-media/" +
                              grant.at("token").get<std::string>() + "/live.ts";
  // Shared between two threads, hence atomic: the test clears it and the reader thread sees that
  // and ends.
  std::atomic<bool> reading{true};
  std::thread readers([&] {
    std::vector<platform::Process> waiting;
    while (reading) {
      waiting.push_back(platform::Process::spawn(
          {"curl", "-s", "-o", "/dev/null", "--max-time", "60", address}, {}));
      // Twenty waits of 100 ms make the 2 s between viewers. Waiting in slices lets the thread end
      // soon after the flag is cleared.
      for (int i = 0; i < 20 && reading; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Stored before the signal is sent, so that TearDown can resume the camera if anything below
  // fails.
  camera_pid_ = busy["processes"][1]["pid"];
  // SIGSTOP freezes the process without ending it, so the server meets a camera that is still
  // running but silent, not one that has exited.
  EXPECT_EQ(::kill(camera_pid_, SIGSTOP), 0);
  const Value stalled =
      persisted_until([&](const Value& d) { return has_event(d, "capture_no_bytes"); }, 60s);
  reading = false;
  // Must come before the next assertion. A failing ASSERT leaves the function, and destroying a
  // thread that was not joined ends the whole program.
  readers.join();
  ASSERT_TRUE(stalled.is_object()) << log();
  // At least one row must show the capture still running after more than 15 s of silence. The
  // value is checked to be a number before it is read as one.
  bool silent_row = false;
  for (const Value& sample : stalled["samples"]) {
    silent_row |= sample["captureRunning"] == true && sample["captureSilenceSeconds"].is_number() &&
                  sample["captureSilenceSeconds"].get<double>() > 15;
  }
  EXPECT_TRUE(silent_row);
  for (const Value& event : stalled["events"]) {
    if (event["code"] == "capture_no_bytes") {
      EXPECT_EQ(event["severity"], "critical");
    }
  }
  ::kill(camera_pid_, SIGCONT);
  // Once resumed, the pid is forgotten, so TearDown does not signal a process that may have ended
  // by then.
  camera_pid_ = -1;
  call("/api/v1/sessions/" + sid + "/close", Value{{"reason", "manual"}});
}

}  // namespace
}  // namespace zivora::testing
