// Power cuts at each point of an installation and of its restore: the next
// run of the installation finishes it, after one restore when asked for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "platform/errors.h"
#include "services/install/install_main.h"
#include "support/temp_dir.h"

namespace zivora::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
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

}  // namespace
}  // namespace zivora::install
