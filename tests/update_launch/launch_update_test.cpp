// A launch of an update on real folders: the copy of the program it makes
// and starts as the worker, the job it leaves for that copy, and what it
// refuses before any copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/message_of.h"
#include "update_launch/launch_fixture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;

// Launches updates through the fixture and then reads from disk what the launcher left: the
// recovery folder with its program copy, the job file and the request. The fixture's launch()
// publishes and places the package before it calls the launcher, so a test only arranges what
// differs. The refusal tests catch the exception's message and check that no recovery folder was
// made.
TEST_F(UpdateLaunchTest, LaunchCopiesTheProgramWritesTheJobAndStartsTheCopy) {
  const std::string old_program = read_file(program_ / updates::kProgramName);
  const fs::path recovery = launch({"0.17.7"});
  EXPECT_EQ(recovery.parent_path(), updates_ / "recovery");
  EXPECT_TRUE(
      std::regex_match(recovery.filename().string(), std::regex("v0\\.17\\.7-[0-9a-f]{32}")));
  EXPECT_EQ(read_file(recovery / updates::kProgramName), old_program);
  EXPECT_EQ(read_file(recovery / "web" / "index.html"), "old page");
  const json::Value job = read_json_file(recovery / "update-job.json");
  EXPECT_EQ(job.size(), 4u);
  EXPECT_EQ(job.at("config"), fs::canonical(config_).string());
  EXPECT_EQ(job.at("installDir"), program_.string());
  EXPECT_EQ(job.at("requestId"), read_json_file(updates_ / "installing.json").at("requestId"));
  EXPECT_FALSE(fs::exists(updates_ / "request.json"));
  EXPECT_TRUE(fs::exists(updates_ / "installing.json"));
  // The copy runs as the worker, detached.
  ASSERT_TRUE(eventually_has("update --config"));
  // The started copy is the fixture's shell script, which has no branch for an update: it logs its
  // arguments and ends, so no worker changes the folders under test.
  EXPECT_NE(calls().find("--job " + (recovery / "update-job.json").string()), std::string::npos);
}

// Each launch removes the recovery copies of the jobs before it, each a
// whole program and its package, but the one status.json names for a
// manual recovery: updates in a row leave at most two.
TEST_F(UpdateLaunchTest, ALaunchRemovesEarlierJobsCopiesButTheOneTheStatusNames) {
  // Reads the folder afresh at each call. Directory order is unspecified, which is why the
  // two-entry comparison below sorts both sides.
  const auto copies = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(updates_ / "recovery"))
      found.push_back(entry.path());
    return found;
  };
  fs::path last;
  for (int update = 0; update < 3; ++update) {
    last = launch({"0.17.7"});
    EXPECT_EQ(copies(), std::vector<fs::path>{last}) << update;
  }
  write_file(updates_ / "status.json",
             json::Value({{"phase", "error"}, {"recoveryFolder", last.string()}}).dump());
  const fs::path next = launch({"0.17.7"});
  auto left = copies();
  std::sort(left.begin(), left.end());
  std::vector<fs::path> expected = {last, next};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(UpdateLaunchTest, LaunchRefusalsLeaveNoCopyAndKeepTheRequest) {
  // The stamp is the version packed into the installer; launch() publishes it as 0.17.7 whatever
  // the stamp says, so 0.17.9 makes the two disagree.
  struct Case {
    std::function<void()> arrange;
    std::string stamp;
    std::string refusal;
  };
  // The link made by the second row stays in the program folder, so a row added after it would
  // meet that link too.
  const std::vector<Case> cases = {
      {[] {}, "0.17.9", "La versión del instalador no coincide con la publicación"},
      {[this] { fs::create_directory_symlink(dir_.path(), program_ / "web" / "link"); }, "0.17.7",
       "La instalación contiene enlaces no admitidos"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(message_of([&] { launch({"0.17.7"}, c.stamp); }), c.refusal);
    EXPECT_TRUE(fs::exists(updates_ / "request.json"));
    // Holds for the whole folder, not just its content, because no launch in this test gets
    // through.
    EXPECT_FALSE(fs::exists(updates_ / "recovery"));
  }
}

TEST_F(UpdateLaunchTest, ConfigurationInsideTheProgramIsRefusedBeforeAnyCopy) {
  const fs::path inside = program_ / "state" / "config.json";
  write_file(inside, read_file(config_));
  // The marker has to name the moved configuration, or the owner check would have its own reason
  // to refuse.
  write_file(program_ / "install-owner.ini",
             "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + inside.string() + "\n");
  // launch() reads these two fixture paths. With them the recovery folder would lie under
  // program/state/updates, inside the very tree to be copied.
  config_ = inside;
  updates_ = program_ / "state" / "updates";
  fs::create_directories(updates_);
  EXPECT_EQ(message_of([&] { launch({"0.17.7"}); }),
            "La carpeta de recuperación debe estar fuera del programa");
  EXPECT_FALSE(fs::exists(updates_ / "recovery"));
}

TEST_F(UpdateLaunchTest, FreeSpaceMustCoverTwoCopiesTheInstallerAndAMargin) {
  // The package is placed by hand because launch() reports a fixed amount of free space, while
  // this test has to choose it.
  program(dir_ / "next", {"0.17.7"});
  const fs::path package = dir_ / "package.exe";
  write_file(package, updates::pack_program(dir_ / "next", "0.17.7"));
  const json::Value published = source().publish(package, "0.17.7");
  fs::create_directories(updates_);
  fs::copy_file(package, updates_ / (published.at("sha256").get<std::string>() + ".exe"));
  // Taken before any launch. The recovery copies go outside the program folder, so the sum stays
  // right for both rounds.
  const std::uintmax_t needed =
      2 * update_launch::program_size(program_) + fs::file_size(package) + 268435456;
  // One byte short must be refused and the exact amount accepted, which fixes the comparison as
  // "less than".
  for (const std::uintmax_t free : {needed - 1, needed}) {
    // Written again in each round, as a launch that succeeds removes the request.
    write_file(updates_ / "request.json",
               json::Value({{"manifest", published.at("manifest")}}).dump());
    update_launch::LaunchPlace place{program_, true, [free](const fs::path&) { return free; }};
    const std::string refusal = message_of([&] { update_launch::launch_update(config_, place); });
    // An empty text means that nothing was thrown.
    EXPECT_EQ(refusal,
              free < needed ? "Falta espacio para respaldar e instalar la actualización" : "");
  }
}

}  // namespace
}  // namespace zivora::testing
