// The standalone sampler command as built, against a stand-in health route
// that refuses its credential; its journal read back as the account's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/process.h"
#include "shared/supervisor/evidence.h"
#include "support/eventually.h"
#include "support/health_stand_in.h"
#include "support/temp_dir.h"

namespace zivora::supervisor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    table_.answer({401, R"({"error": "Credencial requerida"})"});
    testing::write_file(dir_ / "config.json",
                        Value{{"port", table_.port()}, {"apiToken", "equivocado"}}.dump());
    // With a byte-order mark, as an editor may leave it.
    testing::write_file(dir_ / "command.json",
                        "\xEF\xBB\xBF" + Value{{"rurConfig", (dir_ / "config.json").string()},
                                               {"evidenceDirectory", root_.string()},
                                               {"roles", {{"self", 1}}}}
                                             .dump());
  }

  // Without extra arguments the command gets no sample limit and runs until it is stopped.
  std::vector<std::string> argv(std::vector<std::string> more = {}) {
    std::vector<std::string> line = {ZIVORA_SUPERVISOR_PROGRAM, "--config",
                                     (dir_ / "command.json").string()};
    line.insert(line.end(), more.begin(), more.end());
    return line;
  }

  // The only run of the folder.
  std::string run() const {
    // Entries whose names are not run names are ignored. A wrong count fails the test but does not
    // stop it, hence the empty string instead of front() on an empty vector.
    std::vector<std::string> runs;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (run_name(entry.path().filename().string()))
        runs.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? "" : runs.front();
  }

  // The order matters: root_ is built from dir_, so dir_ must be declared before it.
  testing::HealthStandIn table_;
  testing::TempDir dir_;
  fs::path root_ = dir_ / "evidence";
};

TEST_F(CommandTest, ThreeSamplesMakeOneBatchAndACloseRun) {
  const platform::RunResult result = platform::run(argv({"--samples", "3"}), 60s);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_tail;
  // A reader starts no run of its own, so the folder still holds just the command's run when run()
  // counts them.
  const Evidence reader = Evidence::reader(root_);
  const std::string name = run();
  // Three rows are fewer than the five that trigger a flush, so they are written together when the
  // run closes, as batch 0.
  EXPECT_TRUE(fs::exists(root_ / name / "batch-00000000.protected"));
  EXPECT_FALSE(fs::exists(root_ / name / "batch-00000001.protected"));
  const Value rows = reader.samples(name);
  // Must stop the test on failure, since rows[2] is read below.
  ASSERT_EQ(rows.size(), 3u);
  for (const Value& row : rows) {
    // The refused credential leaves the answer unknown, not false; classify would report false as
    // an unresponsive backend.
    EXPECT_EQ(row["backendResponding"], nullptr);
    // "self" given in the file is the command's own process.
    ASSERT_FALSE(row["processes"].empty());
    EXPECT_EQ(row["processes"][0]["role"], "self");
    EXPECT_NE(row["processes"][0]["pid"], 1);
  }
  // Three samples span two intervals, so 3.5 s means at least 1.75 s each on average.
  EXPECT_GE(rows[2]["at"].get<double>() - rows[0]["at"].get<double>(), 3.5);
  const auto record = reader.read(root_ / name / "execution.protected");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["closed"], true);
}

TEST_F(CommandTest, AnInterruptionClosesTheRunAndASecondCommandIsRefused) {
  platform::SpawnOptions options;
  options.out = platform::Redirect::null();
  options.err = platform::Redirect::null();
  platform::Process command = platform::Process::spawn(argv(), options);
  // Its first health poll comes once it holds the lock and listens for the
  // interruption.
  ASSERT_TRUE(testing::eventually([&] { return !table_.seen().empty(); }));
  // Has to run while the first command still holds the lock. The limit of one sample makes it end
  // by itself if it is not refused, and the exit code then tells the two apart.
  const platform::RunResult second = platform::run(argv({"--samples", "1"}), 30s);
  EXPECT_EQ(second.exit_code, 1) << second.stderr_tail;
  command.terminate();
  // Empty if the command has not ended within 30 s, so it is checked before it is read.
  const auto status = command.wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // run() also checks here that the refused command left no run folder behind.
  const auto record = Evidence::reader(root_).read(root_ / run() / "execution.protected");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["closed"], true);
}

}  // namespace
}  // namespace zivora::supervisor
