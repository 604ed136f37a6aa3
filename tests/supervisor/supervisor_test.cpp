// The health probe against a scripted loopback health route, and the
// supervisor's ticks with scripted figures, clocks and signals.
#include "shared/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/local_http.h"
#include "platform/errors.h"
#include "shared/supervisor/signals.h"
#include "supervisor/mirror_seal.h"
#include "support/eventually.h"
#include "support/health_stand_in.h"
#include "support/json_keys.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace zivora::supervisor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

TEST(HealthProbeTest, AnswersBecomeTrueNullOrFalse) {
  testing::HealthStandIn table;
  HealthProbe probe(table.port(), "secreto");
  // Before the first poll there is neither a verdict nor a time.
  EXPECT_EQ(probe.value(), nullptr);
  EXPECT_FALSE(probe.at());
  struct Case {
    const char* name;
    testing::HealthStandIn::Answer answer;
    Value expected;
  };
  // True needs a readable body of at most 4096 bytes with the status ok. Null means that something
  // answered but gave no such verdict: still starting, credential refused, body too large or not
  // an object. False is for text that is no JSON and for an answer that does not come in time.
  const std::vector<Case> cases = {
      {"ok", {}, true},
      {"starting", {200, R"({"status": "starting"})"}, nullptr},
      {"refused credential", {401, R"({"error": "Credencial requerida"})"}, nullptr},
      {"4096 bytes", {200, testing::HealthStandIn::body_of_size(4096)}, true},
      {"4097 bytes", {200, testing::HealthStandIn::body_of_size(4097)}, nullptr},
      {"much larger", {200, testing::HealthStandIn::body_of_size(100000)}, nullptr},
      {"array", {200, "[1]"}, nullptr},
      {"not JSON", {200, "status: ok"}, false},
      {"too slow", {200, R"({"status": "ok"})", 3000ms}, false},
  };
  // One probe goes through all the cases, so each poll has to replace the verdict of the one
  // before.
  for (const Case& test : cases) {
    table.answer(test.answer);
    probe.once();
    EXPECT_EQ(probe.value(), test.expected) << test.name;
    ASSERT_TRUE(probe.at()) << test.name;
  }
  for (const auto& [path, credential] : table.seen()) {
    EXPECT_EQ(path, "/api/v1/health");
    EXPECT_EQ(credential, "Bearer secreto");
  }

  // Nothing listens on this port, and a failed connection counts as false rather than as null.
  HealthProbe nobody(testing::unused_port(), "x");
  nobody.once();
  EXPECT_EQ(nobody.value(), false);
}

TEST(HealthProbeTest, PortsAreCheckedAndThePollingThreadStopsAtOnce) {
  // 0 and 65536 lie just outside the range. The others are of the wrong type: true is not taken as
  // 1, a numeric string is not converted and 1.5 is not rounded.
  for (const Value& port : {Value(0), Value(65536), Value(true), Value("8000"), Value(1.5)}) {
    try {
      HealthProbe probe(port, "x");
      ADD_FAILURE() << port.dump();
    } catch (const InvalidValue& error) {
      EXPECT_STREQ(error.what(), kInvalidPort);
    }
  }
  EXPECT_NO_THROW(HealthProbe(1, "x"));
  EXPECT_NO_THROW(HealthProbe(65535, "x"));

  testing::HealthStandIn table;
  HealthProbe probe(table.port(), "x");
  probe.start();
  // The time is set once the thread has finished its first poll, so waiting for it also makes the
  // verdict below ready.
  ASSERT_TRUE(testing::eventually([&] { return probe.at().has_value(); }));
  EXPECT_EQ(probe.value(), true);
  const auto asked = std::chrono::steady_clock::now();
  probe.close();
  // Well within the 10 s the thread would otherwise wait for its next poll.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // A second request here would mean that closing had set off another poll.
  EXPECT_EQ(table.seen().size(), 1u);
}

class SupervisorTest : public ::testing::Test {
 protected:
  // `evidence_` is the last member, so `root_` and `now_` are already initialised when it is built
  // from them. Keep that order when adding members.
  SupervisorTest() : evidence_(root_, {.protector = mirror, .clock = [this] { return now_; }}) {}

  // The callbacks read the members when they are called, so a test moves time or ends a process by
  // assigning to them between ticks. The two clocks are independent: `now_` dates rows and
  // signals, `monotonic_` ages the probe's verdict.
  SupervisorOptions options() {
    return {.clock = [this] { return now_; },
            .monotonic = [this] { return monotonic_; },
            .sample =
                [this] {
                  // Tests that set no figures run with a failing system sample, and their ticks
                  // must still return a row.
                  if (figures_.empty()) throw OsError("no figures");
                  Value next = figures_.front();
                  figures_.erase(figures_.begin());
                  return next;
                },
            .process_sample = [this](int pid) -> std::optional<Value> {
              // A pid missing from the map stands for a process that is not running.
              const auto found = processes_.find(pid);
              if (found == processes_.end()) return std::nullopt;
              return found->second;
            }};
  }

  // The file is written without publish(), which would replace `at` with the real time; these
  // tests need to choose the age themselves.
  void signals(Value document) {
    const std::string text = document.dump();
    atomic(root_ / kSignalsFile, {{"encrypted", mirror(text, false)}});
  }

  // The processor times are running totals, so a percentage needs two samples: the share of the
  // added total that was not idle.
  static Value system(double idle, double total, int memory = 40) {
    return {{"available", true}, {"memoryLoadPercent", memory}, {"cpuTimes", {idle, total}}};
  }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "evidence";
  double now_ = 1'700'000'000;
  double monotonic_ = 5000;
  std::vector<Value> figures_;
  std::map<int, Value> processes_;
  Evidence evidence_;
};

TEST_F(SupervisorTest, RolesAreChecked) {
  EXPECT_NO_THROW(Supervisor(evidence_, {{"self", 1}}));
  EXPECT_EQ(Supervisor(evidence_, nullptr).roles(), Value::object());
  // The refused roles are a zero, boolean or text pid, an unlisted role name and an array. Null
  // above is accepted and means no roles.
  for (const Value& roles : {Value{{"self", 0}}, Value{{"self", true}}, Value{{"self", "12"}},
                             Value{{"browser", 3}}, Value::array()}) {
    try {
      Supervisor supervisor(evidence_, roles);
      ADD_FAILURE() << roles.dump();
    } catch (const InvalidValue& error) {
      EXPECT_STREQ(error.what(), kInvalidRoles);
    }
  }
}

TEST_F(SupervisorTest, RowsMeasureTheProcessorBetweenGoodSamples) {
  // The fourth sample is measured against the second: idle stays at 250 while the total grows by
  // 1000, hence 100. The fifth adds 1750 idle to only 500 in total, which would be negative and is
  // held at 0. The sixth adds nothing, so there is no figure.
  figures_ = {system(0, 0),      system(250, 1000),  Value::object(),
              system(250, 2000), system(2000, 2500), system(2000, 2500)};
  // Only pid 7 is known. Pid 99 therefore gets no entry in the row, and the application counts as
  // not running.
  processes_[7] = {{"pid", 7}, {"cpuSeconds", 1.5}, {"workingSetBytes", 10}};
  Supervisor supervisor(evidence_, {{"self", 7}, {"application", 99}}, nullptr, options());
  std::vector<Value> cpu;
  for (int i = 0; i < 6; ++i) {
    const Value row = supervisor.tick();
    if (i == 0) {
      EXPECT_EQ(
          testing::key_order(row),
          (std::vector<std::string>{"at", "cpuPercent", "memoryLoadPercent", "freeBytes",
                                    "processes", "applicationRunning", "signals",
                                    "signalAgeSeconds", "backendResponding", "observations"}));
      EXPECT_EQ(
          row["processes"],
          (Value::array(
              {{{"role", "self"}, {"pid", 7}, {"cpuSeconds", 1.5}, {"workingSetBytes", 10}}})));
      EXPECT_EQ(row["applicationRunning"], false);
      // Free space is not scripted, so only its type can be checked.
      EXPECT_TRUE(row["freeBytes"].is_number_integer());
      // No signals file: its age is the clock itself.
      EXPECT_EQ(row["signalAgeSeconds"], now_);
      EXPECT_EQ(row["backendResponding"], nullptr);
    }
    cpu.push_back(row["cpuPercent"]);
    // The failed sample blanks the memory figure as well as the processor's.
    if (i == 2) {
      EXPECT_EQ(row["memoryLoadPercent"], nullptr);
    }
  }
  // First null; 75; a failed sample null; measured from the last good
  // times (750 of 1000 busy); idle beyond the total: 0; no time passed: null.
  EXPECT_EQ(Value(cpu), (Value{nullptr, 75.0, nullptr, 100.0, 0.0, nullptr}));
  EXPECT_EQ(supervisor.history().size(), 6u);
}

TEST_F(SupervisorTest, PublishedRolesAreMergedOnlyWhileFresh) {
  processes_[11] = {{"pid", 11}};
  processes_[12] = {{"pid", 12}};
  Supervisor supervisor(evidence_, {{"self", 1}}, nullptr, options());
  struct Case {
    double age;
    bool merged;
  };
  // The stale case has to run first. Merged roles stay with the supervisor, so after the fresh
  // case the application would count as running whatever the age. Exactly 15 seconds is still
  // fresh.
  for (const Case test : {Case{15.01, false}, Case{15, true}}) {
    signals({{"at", now_ - test.age}, {"roles", {{"application", 11}, {"capture", 12}}}});
    const Value row = supervisor.tick();
    EXPECT_EQ(row["applicationRunning"], test.merged) << test.age;
    EXPECT_NEAR(row["signalAgeSeconds"].get<double>(), test.age, 1e-6);
  }
  EXPECT_EQ(supervisor.roles(), (Value{{"self", 1}, {"application", 11}, {"capture", 12}}));
  // A published process that ended has no entry; signals from the future
  // are no signals.
  processes_.erase(11);
  // The whole document is set aside: pid 13 is not taken over, the row's signals are empty and the
  // age is the fixed 1e9. The supervisor keeps pid 11 from the earlier merge although that process
  // has ended.
  signals({{"at", now_ + 1}, {"roles", {{"application", 13}}}, {"uiHeartbeatAgeSeconds", 2}});
  const Value future = supervisor.tick();
  EXPECT_EQ(future["applicationRunning"], false);
  EXPECT_EQ(future["signals"], Value::object());
  EXPECT_EQ(future["signalAgeSeconds"], 1e9);
  EXPECT_EQ(supervisor.roles()["application"], 11);
}

TEST_F(SupervisorTest, TheProbeCountsWhileFreshAndAFailedAppendIsReported) {
  testing::HealthStandIn table;
  table.answer({503, "{}"});
  HealthProbe probe(table.port(), "x");
  Supervisor supervisor(evidence_, nullptr, &probe, options());
  EXPECT_EQ(supervisor.tick()["backendResponding"], nullptr);  // not polled yet
  table.answer({});
  probe.once();
  // The scripted clock is set from the probe's own time, so the ages are exact: 19.9 seconds still
  // counts and 20 no longer does.
  monotonic_ = *probe.at() + 19.9;
  EXPECT_EQ(supervisor.tick()["backendResponding"], true);
  monotonic_ = *probe.at() + 20;
  EXPECT_EQ(supervisor.tick()["backendResponding"], nullptr);

  // A link below the evidence folder fails every write.
  fs::create_symlink(dir_.path(), root_ / "link");
  for (int i = 0; i < 6; ++i) {
    const Value row = supervisor.tick();
    EXPECT_TRUE(row.is_object());
  }
  EXPECT_EQ(supervisor.last_error(), std::optional<std::string>(kPersistenceUnavailable));
  // Three ticks before the link and six with it make nine: a row whose append failed still enters
  // the history.
  EXPECT_EQ(supervisor.history().size(), 9u);
  fs::remove(root_ / "link");
  // The first tick after the link is gone clears the error.
  supervisor.tick();
  EXPECT_FALSE(supervisor.last_error());
}

TEST_F(SupervisorTest, TheHistoryKeepsTheLast150Rows) {
  Supervisor supervisor(evidence_, nullptr, nullptr, options());
  for (int i = 0; i < 151; ++i) {
    now_ += 2;
    supervisor.tick();
  }
  EXPECT_EQ(supervisor.history().size(), 150u);
  // The 151 ticks are dated 2 to 302 seconds after the start. One row has to go, so the oldest
  // left is the second, at 4.
  EXPECT_EQ(supervisor.history().front()["at"], 1'700'000'000 + 4);
}

}  // namespace
}  // namespace zivora::supervisor
