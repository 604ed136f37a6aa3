// Power cuts at each point of an installation and of its restore: the next
// run of the installation finishes it, after one restore when asked for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "camera/error_message.h"
#include "common/sqlite.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "services/install/install_main.h"
#include "shared/program_install/recovery_journals.h"
#include "support/sanitized_build.h"
#include "support/temp_dir.h"

namespace zivora::install {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::under_strace;
using testing::write_file;

int run_crash_tool(const std::vector<std::string>& arguments) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    const std::string tool = ZIVORA_TEST_BINARY_DIR "/tests/install/zivora_install_crash";
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string journal_phase(const fs::path& recovery) {
  return json::parse_strict(read_file(recovery / "transaction.json"))
      .at("phase")
      .get<std::string>();
}

// Runs install-native as the outside installer does: one more try after
// "Existe una instalación interrumpida." and --restore-latest.
void install_with_recovery(const std::vector<std::string>& install,
                           const std::vector<std::string>& restore) {
  try {
    run_install_native(install);
  } catch (const InvalidValue& error) {
    ASSERT_EQ(std::string(error.what()).rfind("Existe una instalación interrumpida.", 0), 0u)
        << error.what();
    run_install_native(restore);
    run_install_native(install);
  }
}

TEST(InstallCrash, EveryCutOffPointEndsWithTheNewProgramAfterTheNextRun) {
  for (const std::string at : {"preparing", "backed-up", "replacing:2", "copy:2", "restoring:1"}) {
    SCOPED_TRACE(at);
    TempDir temp;
    setenv("XDG_CONFIG_HOME", (temp / "xdg").c_str(), 1);
    const fs::path program = temp / "prog", config = temp / "st" / "config.json";
    write_file(temp / "k1" / "KorvaneZivoraZ9Q", "one");
    write_file(temp / "k1" / "lib" / "a", "a1");
    write_file(temp / "k2" / "KorvaneZivoraZ9Q", "two");
    write_file(temp / "k2" / "lib" / "a", "a2");
    write_file(temp / "k2" / "lib" / "big", std::string(300000, 'b'));
    fs::permissions(temp / "k2" / "lib" / "big", fs::perms(0750));
    const std::vector<std::string> first = {
        "program",       "--config",      config.string(), "--stage", (temp / "k1").string(),
        "--install-dir", program.string()};
    run_install_native(first);
    write_file(config, R"({"port": 1})");
    fs::create_directories(temp / "st" / "data");
    sqlite::Connection(sqlite::Connection::open(temp / "st" / "data" / "zud.avorir"))
        .exec("CREATE TABLE sessions(status TEXT); CREATE TABLE clips(status TEXT);");
    write_file(program / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config.string() + "\n");

    std::vector<std::string> second = first;
    second[4] = (temp / "k2").string();
    const std::vector<std::string> restore = {"program",       "--config",
                                              config.string(), "--restore-latest",
                                              "--install-dir", program.string()};
    std::vector<std::string> crash(second.begin() + 1, second.end());
    if (at.starts_with("restoring")) {
      run_install_native(second);
      crash.assign(restore.begin() + 1, restore.end());
    }
    crash.insert(crash.begin(), {"--at", at});
    ASSERT_EQ(run_crash_tool(crash), 128 + SIGKILL);

    install_with_recovery(second, restore);
    if (at.starts_with("restoring")) {
      // The interrupted restore finishes first; the package goes in again.
      run_install_native(restore);
      run_install_native(second);
    }
    EXPECT_EQ(read_file(program / "KorvaneZivoraZ9Q"), "two");
    EXPECT_EQ(read_file(program / "lib" / "a"), "a2");
    EXPECT_EQ(read_file(program / "lib" / "big"), std::string(300000, 'b'));
    EXPECT_EQ(fs::status(program / "lib" / "big").permissions(), fs::perms(0750));
    for (const auto& entry : fs::recursive_directory_iterator(program)) {
      EXPECT_EQ(entry.path().string().find("partial"), std::string::npos) << entry.path();
    }
    unsetenv("XDG_CONFIG_HOME");
  }
}

// What a power cut after the journal's "program-ready" finds must be the
// program it vouches for: every folder that the copies were renamed into is
// forced to disk after its last rename and before that journal write
// (seen through strace on the real command).
TEST(InstallCrash, TheProgramIsOnDiskBeforeItsJournalSaysReady) {
  TempDir temp;
  const fs::path program = temp / "prog", config = temp / "st" / "config.json";
  write_file(temp / "k1" / "KorvaneZivoraZ9Q", "one");
  write_file(temp / "k1" / "lib" / "a", "a1");
  write_file(temp / "k1" / "lib" / "deep" / "b", "b1");
  const fs::path trace = temp / "trace";
  const platform::RunResult traced =
      platform::run(under_strace({"strace", "-f", "-y", "-qq", "-o", trace.string(), "-e",
                                  "trace=fsync,rename,renameat,renameat2",
                                  ZIVORA_TEST_BINARY_DIR "/tests/install/zivora_install_crash",
                                  "--at", "nowhere", "--config", config.string(), "--stage",
                                  (temp / "k1").string(), "--install-dir", program.string()}),
                    std::chrono::seconds(120));
  ASSERT_EQ(traced.exit_code, 0) << traced.stderr_tail;

  // The line of each folder's last rename into it, and of the last journal
  // write: the last quoted path of a rename is its target.
  std::map<std::string, std::size_t> last_rename;
  std::vector<std::pair<std::size_t, std::string>> synced;
  std::size_t ready = 0, at = 0;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line); ++at) {
    if (line.find("fsync(") != std::string::npos) {
      const auto open = line.find('<'), close = line.find('>');
      if (open != std::string::npos && close > open)
        synced.emplace_back(at, line.substr(open + 1, close - open - 1));
      continue;
    }
    const auto end = line.rfind("\"");
    const auto begin = end == std::string::npos ? end : line.rfind('"', end - 1);
    if (begin == std::string::npos || line.find(" = 0") == std::string::npos) continue;
    const fs::path target = line.substr(begin + 1, end - begin - 1);
    if (target.filename() == "transaction.json") ready = at;
    if (target.string().starts_with(program.string() + "/"))
      last_rename[target.parent_path().string()] = at;
  }
  ASSERT_EQ(last_rename.size(), 3u) << read_file(trace);
  for (const auto& [folder, renamed] : last_rename) {
    const bool on_disk = std::any_of(synced.begin(), synced.end(), [&](const auto& sync) {
      return sync.second == folder && sync.first > renamed && sync.first < ready;
    });
    EXPECT_TRUE(on_disk) << folder << " is not forced to disk before \"program-ready\"";
  }
}

// A first installation cut off inside install-native has no old program to
// put back: the next run of the same package carries it on in its own
// recovery folder; a run of another package takes back what it placed and
// installs anew. A desktop start in between takes it back and refuses.
TEST(InstallCrash, AFirstInstallationCutOffIsCarriedOnOrTakenBack) {
  struct Case {
    std::string at;
    std::string next;  // the package of the run that follows, or "start"
  };
  for (const Case& c : {Case{"replacing:1", "k1"}, Case{"copy:2", "k1"}, Case{"backed-up", "k2"},
                        Case{"copy:2", "k2"}, Case{"copy:2", "start"}}) {
    SCOPED_TRACE(c.at + " then " + c.next);
    TempDir temp;
    const fs::path program = temp / "prog", config = temp / "st" / "config.json";
    write_file(temp / "k1" / "KorvaneZivoraZ9Q", "one");
    write_file(temp / "k1" / "lib" / "a", "a1");
    write_file(temp / "k1" / "lib" / "only-k1", "k1");
    write_file(temp / "k2" / "KorvaneZivoraZ9Q", "two");
    write_file(temp / "k2" / "lib" / "a", "a2");
    write_file(program / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config.string() + "\n");
    const auto install = [&](const std::string& package) {
      return std::vector<std::string>{"--config",      config.string(),
                                      "--stage",       (temp / package).string(),
                                      "--install-dir", program.string()};
    };
    std::vector<std::string> crash = install("k1");
    crash.insert(crash.begin(), {"--at", c.at});
    ASSERT_EQ(run_crash_tool(crash), 128 + SIGKILL);
    const fs::path base = temp / "st" / "updates" / "native-recovery";
    const fs::path cut = fs::directory_iterator(base)->path();

    if (c.next == "start") {
      EXPECT_EQ(
          message_of<InvalidValue>([&] { program_install::settle_unfinished(program, config); }),
          program_install::kFirstInstallCut);
      EXPECT_FALSE(fs::exists(program / "KorvaneZivoraZ9Q"));
      EXPECT_FALSE(fs::exists(program / "lib" / "a"));
      EXPECT_EQ(
          message_of<InvalidValue>([&] { program_install::settle_unfinished(program, config); }),
          "(no error)");
      EXPECT_EQ(journal_phase(cut), "rolled-back");
      continue;
    }
    std::vector<std::string> next = install(c.next);
    next.insert(next.begin(), "program");
    const json::Value result = run_install_native(next);
    const fs::path kept = temp / c.next;
    for (const auto& entry : fs::recursive_directory_iterator(kept)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_file(program / entry.path().lexically_relative(kept)),
                read_file(entry.path()));
    }
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& folder : fs::directory_iterator(base)) ++folders;
    if (c.next == "k1") {
      EXPECT_EQ(result.at("recoveryFolder"), cut.string());
      EXPECT_EQ(folders, 1u);
      EXPECT_EQ(journal_phase(cut), "program-ready");
    } else {
      EXPECT_FALSE(fs::exists(program / "lib" / "only-k1"));
      // The cut one was taken back, and its folder went once this run
      // finished.
      EXPECT_EQ(folders, 1u);
      EXPECT_FALSE(fs::exists(cut));
    }
    EXPECT_EQ(read_file(program / "install-owner.ini").substr(0, 7), "[Owner]");
    for (const auto& entry : fs::recursive_directory_iterator(program)) {
      EXPECT_EQ(entry.path().string().find("partial"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace zivora::install
