// The outside installer and uninstaller as a table PC runs them: the script
// scripts/install-table.sh over packages of the real program, power cuts at
// each point of an update, the external close answered on a terminal, and
// the cleanup's file exchange; temporary folders and loopback only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "desktop_table_config.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/sanitized_build.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "table_server/scripted_service.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::json::Value;
using zivora::platform::Process;
using zivora::platform::RunResult;
using zivora::testing::accepts_connections;
using zivora::testing::eventually;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;

// The program as the build left it. It serves the runs that need no installed folder: the bad
// command lines, the cleanup, and the table that ran once before its first installation.
const std::string kBuilt = ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q";
const std::string kScript = ZIVORA_INSTALL_SCRIPT;
// Takes a point name after --at and then the installer's own options. The tests expect it to die
// by SIGKILL at that point, as a power cut would leave things.
const std::string kCrashTool = ZIVORA_CRASH_TOOL;
constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";
// Serves both as the row's id in the sessions table and as the name of the recording's folder
// below data, so the two must stay the same text.
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

struct TerminalRun {
  // Follows the shell's way for a signal, 128 plus its number, while RunResult gives the number
  // negated: a SIGKILL is 137 here and -9 there.
  int exit_code = -1;
  std::string output;
  // Answers typed, not answers supplied: a question nobody planned for raises it too, so a test
  // can pin exactly how many questions came.
  std::size_t questions = 0;
};

// Runs argv with a new pseudo-terminal as its controlling terminal (no
// display) and types the next answer after each " [s/N] " it prints.
TerminalRun run_on_terminal(const std::vector<std::string>& argv,
                            const zivora::platform::EnvOverrides& env,
                            const std::vector<std::string>& answers,
                            std::chrono::seconds limit = 120s) {
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, and as its
  // controlling terminal, so a prompt that opens /dev/tty also lands in `master`.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    // These are laid over the inherited environment. That happens in the child after the fork, so
    // this process keeps its own values.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("DISPLAY");
    // execv wants a null-ended array of non-const pointers but does not write through them. It
    // makes no search of PATH either, so argv[0] has to be a path.
    std::vector<char*> args;
    for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  TerminalRun run;
  // The limit covers the whole run, not each answer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t asked = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    // The 200 ms wait lets the loop look at the deadline again even while the program prints
    // nothing.
    if (::poll(&ready, 1, 200) > 0) {
      char buffer[4096];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) break;  // the terminal's last holder is gone
      run.output.append(buffer, static_cast<std::size_t>(got));
    }
    // The count starts over from the whole output each time, so a prompt split between two reads
    // is still found once its second half arrives. The 6 is the length of "[s/N] ".
    std::size_t at = 0, prompts = 0;
    while ((at = run.output.find("[s/N] ", at)) != std::string::npos) ++prompts, at += 6;
    while (asked < prompts) {
      // Past the planned answers, each further question gets "n", so that an unexpected one is
      // declined instead of waiting until the limit. With answers {"s"} and two prompts, "s" and
      // then "n" are typed and `questions` ends at 2.
      const std::string answer = (asked < answers.size() ? answers[asked] : "n") + "\n";
      if (::write(master, answer.data(), answer.size()) < 0) break;
      ++asked;
    }
  }
  int status = 0;
  // WNOHANG gives 0 for a child that has not ended, as after the deadline. It is then killed, and
  // the second, blocking wait collects it so that `status` is filled in and no zombie stays.
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(master);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.questions = asked;
  return run;
}

// The program of the package that `cmake --install` laid out, without its
// debugging sections, made once for all the tests.
const fs::path& program_image() {
  // Declared before `image`, whose initialiser writes into it. Being static, the folder lasts
  // until the test program exits, so the hard links made from it can be created in every test.
  static TempDir folder;
  static const fs::path image = [] {
    const fs::path path = folder / "KorvaneZivoraZ9Q";
    const std::string built = ZIVORA_PACKAGE_DIR "/KorvaneZivoraZ9Q";
    const RunResult stripped =
        zivora::platform::run({"objcopy", "--strip-debug", built, path.string()}, 300s);
    // Without a working objcopy the tests go on with the full program, which only takes more room
    // and time.
    if (stripped.exit_code != 0) fs::copy_file(built, path);
    return path;
  }();
  return image;
}

// Describes a folder as pairs of relative path and "mode:hash", so comparing two listings compares
// names, permissions and contents at once. Only regular files count: an empty folder makes no
// difference.
std::set<std::pair<std::string, std::string>> listing(const fs::path& folder) {
  std::set<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    // The mode is written in decimal: a file with mode 0640 gives "416:" followed by its SHA-256.
    // Both sides of a comparison come from here, so the base does not matter.
    files.insert(
        {fs::relative(entry.path(), folder).string(),
         std::to_string(info.st_mode & 07777) + ":" + zivora::sha256_hex(read_file(entry.path()))});
  }
  return files;
}

// Gives each test its own folder with two packages, k1 and k2, and an environment whose data and
// home folders all lie inside it. The packages differ so that a test can tell which one is
// installed: lib/data.txt reads "uno" or "dos", and each has a file the other lacks.
class InstallE2ETest : public ::testing::Test {
 protected:
  InstallE2ETest() {
    package("k1", {{"lib/data.txt", "uno"},
                   {"solo-k1.txt", "k1"},
                   {"install-owner.ini", "x"},
                   {"Desinstalar.exe", "x"}});
    // A mode unlike that of an ordinary new file, so that comparing listings also shows whether an
    // installation carries permissions over.
    fs::permissions(temp_ / "k1" / "lib" / "data.txt", fs::perms(0640));
    package("k2", {{"lib/data.txt", "dos"}, {"lib/more.txt", "más"}});
    // LOCALAPPDATA has to agree with `state_` below: an installation given no --config is expected
    // to keep its configuration and recovery folders there.
    env_ = {{"LOCALAPPDATA", (temp_ / "local").string()},
            {"XDG_DATA_HOME", (temp_ / "xdg").string()},
            {"XDG_CONFIG_HOME", (temp_ / "xdgc").string()},
            {"HOME", temp_.path().string()}};
  }

  // A copy of the package with `files` added.
  void package(const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& files) {
    fs::copy(ZIVORA_PACKAGE_DIR, temp_ / name, fs::copy_options::recursive);
    fs::remove(temp_ / name / "KorvaneZivoraZ9Q");
    // A hard link costs no space, but all the packages then share one file: writing to it in place
    // would change the program of each. A test that needs another program must remove the link
    // first. The link also needs both temporary folders on one file system.
    fs::create_hard_link(program_image(), temp_ / name / "KorvaneZivoraZ9Q");
    // Runs last, so a file named here replaces the package's own file of that name.
    for (const auto& [relative, content] : files) write_file(temp_ / name / relative, content);
  }

  // Runs the command with the test's environment over the inherited one, so that nothing it starts
  // falls back on the real home folder.
  RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = 300s) {
    zivora::platform::RunOptions options;
    options.env_overrides = env_;
    return zivora::platform::run(argv, limit, options);
  }

  RunResult script(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kScript};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
  }

  // A configuration of the table on free ports; with `database`, its data
  // folder with a table database of no sessions, as a table that ran leaves.
  void configure(const fs::path& config, bool database = true) {
    // Each call picks a new port, so calling it again for the same file moves the table. Tests
    // read the port back with port_of rather than remember it.
    const Value values = zivora::testing::desktop_table_config(kToken, unused_port());
    write_file(config, zivora::json::compact_canonical(values));
    // Tests that start a real recorder on this configuration pass false and leave the making of
    // the database to it.
    if (!database) return;
    fs::create_directories(config.parent_path() / "data");
    auto tables = zivora::sqlite::Connection::open(config.parent_path() / "data" / "zud.avorir");
    // IF NOT EXISTS lets this run again over a data folder that is already there.
    tables.exec(
        "CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, status TEXT);"
        "CREATE TABLE IF NOT EXISTS clips(id TEXT PRIMARY KEY, session_id TEXT, status TEXT);");
  }

  int port_of(const fs::path& config) {
    return Value::parse(read_file(config)).at("port").get<int>();
  }

  // Starts the installed program, so an installation must come first; a test that needs a table
  // before that spawns the built program itself. The caller holds the Process and with it the
  // means to stop it.
  Process start(const std::string& service, const fs::path& config) {
    zivora::platform::SpawnOptions options;
    options.out = zivora::platform::Redirect::null();
    options.err = zivora::platform::Redirect::null();
    options.env_overrides = env_;
    return Process::spawn({(program_ / "KorvaneZivoraZ9Q").string(), "--service", service,
                           "--config", config.string()},
                          options);
  }

  // A first installation into the program folder for this configuration,
  // and `other_`, a second configuration for a recorder of the same program.
  void install_beside_another_configuration() {
    // An ASSERT that fails here returns from this helper only, not from the test, so callers have
    // to wrap the call in ASSERT_NO_FATAL_FAILURE. The configurations are written after the
    // installation, and with no database, since recorders will run on both.
    const RunResult first = script({"--no-start", "--program", program_.string(), "--config",
                                    config_.string(), (temp_ / "k1").string()});
    ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
    configure(config_, false);
    configure(other_, false);
  }

  // The command is run from the installed folder itself, and names that folder and one
  // configuration; the two together select what may be closed.
  std::vector<std::string> external_close() const {
    return {(program_ / "KorvaneZivoraZ9Q").string(),
            "--service",
            "install-native",
            "--external-close",
            "--install-dir",
            program_.string(),
            "--config",
            config_.string()};
  }

  // Reads how far a run got from the journal in its recovery folder. The tests rely on
  // "program-ready" for an installation that finished and "restored-program" for a restore that
  // did.
  static std::string phase(const fs::path& recovery) {
    return Value::parse(read_file(recovery / "transaction.json")).at("phase").get<std::string>();
  }

  // The recovery folders below the configuration's folder.
  std::vector<fs::path> recoveries(const fs::path& config) const {
    // No folder yet gives an empty list. Directory order is not defined, so callers check the size
    // before they use the first entry, or filter by phase.
    std::vector<fs::path> found;
    const fs::path base = config.parent_path() / "updates" / "native-recovery";
    if (fs::exists(base))
      for (const auto& entry : fs::directory_iterator(base)) found.push_back(entry.path());
    return found;
  }

  // Must stay the first member: the paths below are initialised from it in order of declaration,
  // and it is destroyed after them.
  TempDir temp_;
  fs::path program_ = temp_ / "P";
  fs::path state_ = temp_ / "local" / "KorvaneZivoraZ9Q";
  fs::path config_ = state_ / "config.json";
  fs::path other_ = temp_ / "otra" / "config.json";
  zivora::platform::EnvOverrides env_;
};

TEST_F(InstallE2ETest, AFirstInstallationThenAnUpdateOverAnIdleTable) {
  // A missing package or destination ends with 1 and a message, whereas the --restore line after
  // it ends with 2. The tests keep these two codes apart.
  const RunResult missing = run({kBuilt, "--service", "install-native", "--config", "C"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.stderr_tail, "Falta el paquete o destino de instalación.\n");
  EXPECT_EQ(run({kBuilt, "--service", "install-native", "--restore", "--config", "C"}).exit_code,
            2);

  // No --config is given, so the installer has to find the place of the configuration from the
  // environment. The match on `state_` and the ConfigPath line below show which place it chose.
  const RunResult first =
      script({"--no-start", "--program", program_.string(), (temp_ / "k1").string()});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
  // regex_match takes the whole output, so the order of the keys, the spacing and the final
  // newline are all fixed here. The recovery folder's name is 32 lowercase hexadecimal digits.
  const std::regex line(
      R"(\{"installed": true, "recoveryFolder": "(.*)/updates/native-recovery/[0-9a-f]{32}", )"
      R"("stateDirectoryRetained": true, "identityChanged": false, "mediaTouched": false, )"
      R"("nativeLaunchAcceptancePending": true\}\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first.stdout_text, match, line)) << first.stdout_text;
  EXPECT_EQ(match[1].str(), state_.string());
  // Two of the package's files are not expected as they are: Desinstalar.exe must not be
  // installed, and install-owner.ini must hold the text the installation writes instead of the
  // package's "x".
  auto expected = listing(temp_ / "k1");
  std::erase_if(expected, [](const auto& file) {
    return file.first == "install-owner.ini" || file.first == "Desinstalar.exe";
  });
  auto installed = listing(program_);
  EXPECT_EQ(read_file(program_ / "install-owner.ini"),
            "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
  std::erase_if(installed, [](const auto& file) { return file.first == "install-owner.ini"; });
  EXPECT_EQ(installed, expected);
  // Equal listings prove nothing about a file that the package itself lacks, so these are looked
  // for by name.
  EXPECT_TRUE(fs::is_regular_file(program_ / "integrations" / "transmission" / "v0.3.1" /
                                  "contract.schema.json"));
  EXPECT_TRUE(fs::is_regular_file(program_ / "web" / "index.html"));
  EXPECT_TRUE(fs::is_regular_file(program_ / "korvane-bridge"));
  EXPECT_TRUE(fs::is_regular_file(program_ / "config.example.json"));
  ASSERT_EQ(recoveries(config_).size(), 1u);
  EXPECT_EQ(phase(recoveries(config_)[0]), "program-ready");

  // A table runs; an update while it answers on its port changes nothing.
  configure(config_, false);
  {
    Process recorder = start("recorder", config_);
    // Without this wait the update could find the port still silent, take the table for idle and
    // go ahead.
    ASSERT_TRUE(eventually([&] { return accepts_connections(port_of(config_)); }));
    // Runs the new package's program directly, without the script around it, so that the text
    // compared is the installer's alone.
    const RunResult busy = run({(temp_ / "k2" / "KorvaneZivoraZ9Q").string(), "--service",
                                "install-native", "--stage", (temp_ / "k2").string(),
                                "--install-dir", program_.string(), "--config", config_.string()});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.stderr_tail,
              "Cierra Zivora después de finalizar partida, grabación y transmisión. No se cerró "
              "automáticamente.\n");
    // The port has to be free again, or the update below would be refused in the same way.
    recorder.stop(10s);
  }
  EXPECT_EQ(read_file(program_ / "lib" / "data.txt"), "uno");

  const RunResult update =
      script({"--no-start", "--program", program_.string(), (temp_ / "k2").string()});
  ASSERT_EQ(update.exit_code, 0) << update.stderr_tail;
  EXPECT_EQ(read_file(program_ / "lib" / "data.txt"), "dos");
  // An update lays the new files over the old ones and removes none, so a file that only k1 had
  // stays. A restore is different: it must leave exactly the old version's files.
  EXPECT_EQ(read_file(program_ / "solo-k1.txt"), "k1");
  const Value record = Value::parse(update.stdout_text);
  const fs::path recovery = record.at("recoveryFolder").get<std::string>();
  // What a later restore needs: the previous program's files and the saved state.
  EXPECT_TRUE(fs::is_regular_file(recovery / "program" / "lib" / "data.txt"));
  EXPECT_TRUE(fs::is_regular_file(recovery / "state.protected"));
}

TEST_F(InstallE2ETest, APackageTheScriptCannotUseIsRefusedInSpanish) {
  // This folder exists but holds no program, while "ninguno" is never created, so the two cases
  // reach different refusals.
  fs::create_directories(temp_ / "vacio" / "web");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {temp_ / "vacio", "El paquete no contiene el programa.\n"},
      {temp_ / "ninguno", "No se encontró el paquete " + (temp_ / "ninguno").string() + ".\n"},
  };
  for (const auto& [package, refusal] : cases) {
    const RunResult refused =
        script({"--no-start", "--program", program_.string(), package.string()});
    EXPECT_EQ(refused.exit_code, 1) << package;
    EXPECT_EQ(refused.stderr_tail, refusal);
    // The refusal has to come before anything is written: not even the program folder is made.
    EXPECT_FALSE(fs::exists(program_)) << package;
  }
}

TEST_F(InstallE2ETest, TheNextRunPutsRightAnUpdateCutOffAtAnyPoint) {
  for (const std::string point :
       {"preparing", "backed-up", "replacing:2", "copy:2", "restoring:1"}) {
    SCOPED_TRACE(point);
    // The points share one fixture, so each starts again from no program and no state. Otherwise
    // the recovery folders of the point before would upset the counts below.
    fs::remove_all(program_);
    fs::remove_all(state_);
    configure(config_);
    const RunResult first = script({"--no-start", "--program", program_.string(), "--config",
                                    config_.string(), (temp_ / "k1").string()});
    ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
    const std::vector<std::string> install = {"--stage",       (temp_ / "k2").string(),
                                              "--install-dir", program_.string(),
                                              "--config",      config_.string()};
    // A restore can only be cut when there is a half-done update to restore. So "restoring:1"
    // takes two cuts: the update dies at "replacing:2", then --restore-latest dies at
    // "restoring:1".
    std::vector<std::string> crash = {kCrashTool, "--at",
                                      point == "restoring:1" ? "replacing:2" : point};
    crash.insert(crash.end(), install.begin(), install.end());
    EXPECT_EQ(run(crash).exit_code, -SIGKILL);
    if (point == "restoring:1") {
      EXPECT_EQ(run({kCrashTool, "--at", point, "--restore-latest", "--install-dir",
                     program_.string(), "--config", config_.string()})
                    .exit_code,
                -SIGKILL);
    }
    std::vector<fs::path> before = recoveries(config_);
    // One folder comes from the first installation, whose phase is "program-ready", and one from
    // the update that was cut. Dropping the first leaves the one to follow.
    ASSERT_EQ(before.size(), 2u);
    std::erase_if(before, [](const fs::path& folder) { return phase(folder) == "program-ready"; });
    ASSERT_EQ(before.size(), 1u);
    const fs::path crashed = before[0];

    const RunResult next = script({"--no-start", "--program", program_.string(), "--config",
                                   config_.string(), (temp_ / "k2").string()});
    ASSERT_EQ(next.exit_code, 0) << next.stderr_tail;
    auto installed = listing(program_);
    // Checks that k2 is contained, not that the folders are equal, because files that only k1 had
    // stay after an update.
    for (const auto& file : listing(temp_ / "k2"))
      EXPECT_TRUE(installed.contains(file)) << file.first;
    // No half-written copy may be left under its temporary name, whichever step was cut.
    for (const auto& file : installed)
      EXPECT_EQ(file.first.find(".native-partial"), std::string::npos);
    // A run cut off while "preparing" never touched the program: the next
    // one sweeps it away rather than let such folders pile up; one that the
    // next run restored is finished, and goes once that run finishes.
    EXPECT_FALSE(fs::exists(crashed));
    // The two folders counted before this run have come down to one, so repeated cuts do not fill
    // the disk.
    EXPECT_EQ(recoveries(config_).size(), 1u);
  }
}

TEST_F(InstallE2ETest, AFirstInstallationCutOffRightAfterTheInstallerIsFinishedByTheNextRun) {
  // A table that ran once from the build, so that its database is whole.
  configure(config_, false);
  {
    // Spawned by hand from the build, because start() runs the installed program and nothing is
    // installed yet.
    zivora::platform::SpawnOptions options;
    options.out = zivora::platform::Redirect::null();
    options.err = zivora::platform::Redirect::null();
    options.env_overrides = env_;
    Process table =
        Process::spawn({kBuilt, "--service", "recorder", "--config", config_.string()}, options);
    ASSERT_TRUE(eventually([&] { return accepts_connections(port_of(config_)); }));
    table.stop(10s);
  }
  // A package whose installer, once done, cuts the script's whole run off.
  write_file(temp_ / "cut" / "KorvaneZivoraZ9Q",
             "#!/bin/sh\n\"$(dirname \"$0\")/real\" \"$@\" || exit $?\nkill -9 0\n");
  fs::permissions(temp_ / "cut" / "KorvaneZivoraZ9Q", fs::perms(0755));
  fs::create_hard_link(program_image(), temp_ / "cut" / "real");
  const RunResult cut = script({"--no-start", "--program", program_.string(), "--config",
                                config_.string(), (temp_ / "cut").string()});
  ASSERT_EQ(cut.exit_code, -SIGKILL) << cut.stderr_tail;
  // Shows that the installer had done its work before the cut, so the next run meets a finished
  // copy with the script's later steps undone.
  EXPECT_TRUE(fs::exists(program_ / "real"));

  // No --no-start this time: the script must also bring the table up, which the wait on the port
  // below confirms.
  const RunResult next = script(
      {"--program", program_.string(), "--config", config_.string(), (temp_ / "k1").string()});
  ASSERT_EQ(next.exit_code, 0) << next.stderr_tail;
  EXPECT_EQ(read_file(program_ / "install-owner.ini"),
            "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
  EXPECT_TRUE(eventually([&] { return accepts_connections(port_of(config_)); }));
  // The table was started by the script, so no Process here holds it. It has to be asked to stop,
  // or it would outlive the test.
  EXPECT_EQ(run({(program_ / "KorvaneZivoraZ9Q").string(), "--service", "stop", "--config",
                 config_.string()})
                .exit_code,
            0);
}

// A restore on a program volume of its own (a RAM disk; mounting needs
// root) that another writer filled, so that the old program fits beside
// the new one only once the new version's own big file is gone. Cut at
// each unlink and rename the restore makes, then looked at as the next
// start finds it: the program a start runs is there whole and runs, and
// the restore run again (as the start runs it) leaves exactly the old
// version's files.
TEST_F(InstallE2ETest, ARestoreOnAFullProgramVolumeCutAnywhereLeavesAWholeProgram) {
  const fs::path volume = temp_ / "volumen";
  const fs::path program = volume / "P";
  const std::uintmax_t image = fs::file_size(program_image());
  std::string why;
  // Room for both programs and the big file while the update is made, with some to spare. For a
  // program of 50 MiB the volume has 264 MiB, and the big file below takes 54.
  auto mounted = zivora::testing::SmallVolume::mount(volume, 4 * image + (64u << 20), why);
  if (!mounted) GTEST_SKIP() << why;
  // k2 with a program of its own (the same one padded, which still runs)
  // and a big file the old version lacks.
  package("grande", {{"lib/data.txt", "dos"}});
  // The link goes first and a real copy takes its place, since appending through the link would
  // also pad the program in k1 and in every later package.
  fs::remove(temp_ / "grande" / "KorvaneZivoraZ9Q");
  fs::copy_file(program_image(), temp_ / "grande" / "KorvaneZivoraZ9Q");
  {
    // The loader ignores bytes after the end of the image, so the program still runs, yet its
    // contents differ from k1's and the two versions can be told apart.
    std::ofstream padded(temp_ / "grande" / "KorvaneZivoraZ9Q", std::ios::binary | std::ios::app);
    padded << std::string(4096, '\0');
    std::ofstream big(temp_ / "grande" / "web" / "solo-en-la-nueva.bin", std::ios::binary);
    // Larger than the program by 4 MiB, so that deleting this one file is enough to make room for
    // the old program.
    big << std::string(image + (4u << 20), 'x');
  }
  configure(config_);
  for (const char* package : {"k1", "grande"}) {
    const RunResult installed = script({"--no-start", "--program", program.string(), "--config",
                                        config_.string(), (temp_ / package).string()});
    ASSERT_EQ(installed.exit_code, 0) << package << ": " << installed.stderr_tail;
  }
  const auto old_files = [&] {
    auto files = listing(temp_ / "k1");
    std::erase_if(files, [](const auto& file) {
      return file.first == "install-owner.ini" || file.first == "Desinstalar.exe";
    });
    return files;
  }();
  // The other writer: the volume full but for half a megabyte.
  {
    const int fd = ::open((volume / "relleno").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Measured after both installations, so the filler takes whatever they left, less 512 KiB.
    const auto room = static_cast<off_t>(fs::space(volume).available) - (512 << 10);
    // posix_fallocate reserves real blocks, where merely setting the size would leave a sparse
    // file that fills nothing. It returns the error number itself, hence the comparison with 0.
    ASSERT_EQ(::posix_fallocate(fd, 0, room), 0);
    ::close(fd);
  }
  // The condition the whole test stands on: the old program does not fit beside the new one as
  // things are.
  ASSERT_LT(fs::space(volume).available, image);
  const std::vector<fs::path> journals = recoveries(config_);
  ASSERT_EQ(journals.size(), 1u);
  const fs::path journal = journals[0] / "transaction.json";
  // Kept with a copy of the program outside the small volume, so that every cut starts from the
  // same finished update.
  const std::string journal_before = read_file(journal);
  fs::copy(program, temp_ / "P-antes", fs::copy_options::recursive);
  // The program is removed before it is copied back, because the filled volume cannot hold it
  // twice. Only the program and the journal are put back: the saved files in the recovery folder
  // are used again by each restore, so a restore must not use them up.
  const auto put_back_the_update = [&] {
    fs::remove_all(program);
    fs::copy(temp_ / "P-antes", program, fs::copy_options::recursive);
    write_file(journal, journal_before);
  };
  // Runs the installed program itself, which is the very file the restore has to replace.
  const std::vector<std::string> restore = {(program / "KorvaneZivoraZ9Q").string(),
                                            "--service",
                                            "install-native",
                                            "--restore-latest",
                                            "--install-dir",
                                            program.string(),
                                            "--config",
                                            config_.string()};
  const std::string calls = "unlink,unlinkat,rename,renameat,renameat2";
  const auto traced = [&](const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"strace", "-f", "-qq"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), restore.begin(), restore.end());
    return run(zivora::testing::under_strace(argv));
  };

  // Once through, uncut, to learn its calls.
  const RunResult whole = traced({"-o", (temp_ / "llamadas").string(), "-e", "trace=" + calls});
  ASSERT_EQ(whole.exit_code, 0) << whole.stderr_tail;
  auto restored = listing(program);
  std::erase_if(restored, [](const auto& file) { return file.first == "install-owner.ini"; });
  EXPECT_EQ(restored, old_files);
  // The cut points: each call that changed something, by its name and its
  // count among the calls of that name (strace counts each name apart). A
  // cut at one that failed (a partial copy that was not there) finds what
  // a cut at the next one finds.
  std::vector<std::pair<std::string, int>> points;
  {
    std::map<std::string, int> counts;
    std::istringstream lines(read_file(temp_ / "llamadas"));
    // The process number is optional because strace may or may not print it. A line such as "<...
    // unlink resumed>" does not match, so a call printed in two parts is counted once.
    const std::regex call(R"(^(?:\d+ +)?(\w+)\()");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_search(line, match, call)) continue;
      // Counts failed calls too, because the count given to strace's when= includes them. If the
      // first unlink fails and the second works, the only point is unlink 2.
      const int at = ++counts[match[1].str()];
      if (line.ends_with("= 0") || line.find("<unfinished") != std::string::npos)
        points.emplace_back(match[1].str(), at);
    }
  }
  const auto count_of = [&](std::initializer_list<std::string> names) {
    return std::count_if(points.begin(), points.end(), [&](const auto& point) {
      return std::find(names.begin(), names.end(), point.first) != names.end();
    });
  };
  // With no points the loop below would pass without a single cut, so both kinds of call must have
  // been seen.
  ASSERT_GT(count_of({"unlink", "unlinkat"}), 0);
  ASSERT_GT(count_of({"rename", "renameat", "renameat2"}), 0);

  for (const auto& [name, at] : points) {
    {
      const std::string point = name + " #" + std::to_string(at);
      SCOPED_TRACE(point);
      put_back_the_update();
      // Only the one name is traced and injected, so `at` means the same call as in the uncut run,
      // provided the restore repeats its calls in the same order.
      const RunResult cut =
          traced({"-o", "/dev/null", "-e", "trace=" + name, "-e",
                  "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(at)});
      EXPECT_NE(cut.exit_code, 0) << "the cut never came";
      // What the next start finds: the program it runs, whole, and running.
      const std::string started = read_file(program / "KorvaneZivoraZ9Q");
      // Either version will do, but it has to be complete, byte for byte. EXPECT_TRUE keeps a
      // failure from printing two whole programs.
      EXPECT_TRUE(started == read_file(temp_ / "k1" / "KorvaneZivoraZ9Q") ||
                  started == read_file(temp_ / "grande" / "KorvaneZivoraZ9Q"))
          << "the program a start runs is missing or partial";
      // Right bytes are not enough: the file must also have kept its permission to run.
      EXPECT_EQ(
          run({(program / "KorvaneZivoraZ9Q").string(), "--service", "install-native", "--help"})
              .exit_code,
          0);
      const std::string phase_now = phase(journals[0]);
      // A cut that came after the journal recorded the end has nothing left to restore. At any
      // other phase the program found there must finish the work itself.
      if (phase_now != "restored-program") {
        const RunResult again = run(restore);
        EXPECT_EQ(again.exit_code, 0) << phase_now << ": " << again.stderr_tail;
      }
      auto now = listing(program);
      std::erase_if(now, [](const auto& file) { return file.first == "install-owner.ini"; });
      EXPECT_EQ(now, old_files) << "not the old version exactly";
      std::cout << "[ cut      ] " << point << ": " << phase_now << "\n" << std::flush;
    }
  }
}

// A folder installed and never started, its configuration written
// beforehand, takes another installation (the one before it was the wrong
// package, say) and then starts.
TEST_F(InstallE2ETest, ASecondInstallationBeforeTheFirstStartGoesAhead) {
  // No database, since this table has never run: the second installation must not take its absence
  // for a fault.
  configure(config_, false);
  for (const char* package : {"k1", "k2"}) {
    const RunResult installed = script({"--no-start", "--program", program_.string(), "--config",
                                        config_.string(), (temp_ / package).string()});
    ASSERT_EQ(installed.exit_code, 0) << package << ": " << installed.stderr_tail;
  }
  EXPECT_EQ(read_file(program_ / "lib" / "data.txt"), "dos");
  Process recorder = start("recorder", config_);
  EXPECT_TRUE(eventually([&] { return accepts_connections(port_of(config_)); }));
  recorder.stop(10s);
}

TEST_F(InstallE2ETest, TheExternalCloseEndsOnlyTheSelectedInstallationWithConsent) {
  ASSERT_NO_FATAL_FAILURE(install_beside_another_configuration());
  const fs::path& other = other_;
  // Runs the same program file as the table to be closed, so only its configuration tells it
  // apart.
  Process stranger = start("recorder", other);
  // This command returns once the table is launched, so the table goes on without a Process held
  // here.
  const RunResult desktop = run({(program_ / "KorvaneZivoraZ9Q").string(), "--service", "desktop",
                                 "--config", config_.string()});
  ASSERT_EQ(desktop.exit_code, 0) << desktop.stderr_tail;
  ASSERT_TRUE(eventually([&] { return accepts_connections(port_of(config_)); }));
  ASSERT_TRUE(eventually([&] { return accepts_connections(port_of(other)); }));

  const std::vector<std::string> close = external_close();
  const TerminalRun refused = run_on_terminal(close, env_, {"n"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("Instalación cancelada; Zivora no se cerró."), std::string::npos)
      << refused.output;
  // A refusal must leave no stop request behind, or the table would close later without consent.
  EXPECT_FALSE(fs::exists(state_ / "data" / "desktop-stop.json"));
  EXPECT_TRUE(accepts_connections(port_of(config_)));

  const TerminalRun closed = run_on_terminal(close, env_, {"s"});
  EXPECT_EQ(closed.exit_code, 0) << closed.output;
  // One question means the table closed at the request alone; the force question did not come up.
  EXPECT_EQ(closed.questions, 1u);
  // A terminal turns each newline into a carriage return and a newline and also shows the typed
  // answers, so the record is searched for rather than compared with the whole output.
  EXPECT_NE(closed.output.find(R"({"closed": true, "scope": "selected-installation-only"})"),
            std::string::npos)
      << closed.output;
  EXPECT_FALSE(accepts_connections(port_of(config_)));
  EXPECT_TRUE(stranger.running());
  EXPECT_TRUE(accepts_connections(port_of(other)));
}

TEST_F(InstallE2ETest, ALoneRecorderIsForcedClosedAfterTheSecondConsent) {
  ASSERT_NO_FATAL_FAILURE(install_beside_another_configuration());
  const fs::path& other = other_;
  Process stranger = start("recorder", other);
  const std::vector<std::string> close = external_close();
  // A recorder without its host never reads the stop request: after the
  // time allowed comes the force question.
  Process lone = start("recorder", config_);
  ASSERT_TRUE(eventually([&] { return accepts_connections(port_of(config_)); }));
  // The first "s" agrees to the close and the second to the force. With one answer only, the
  // second question would get "n".
  const TerminalRun forced = run_on_terminal(close, env_, {"s", "s"});
  EXPECT_EQ(forced.exit_code, 0) << forced.output;
  EXPECT_EQ(forced.questions, 2u);
  EXPECT_NE(forced.output.find("¿Forzar el cierre solo de los procesos verificados"),
            std::string::npos);
  // The recorder is a child of this test, so its end is confirmed by collecting it, not only by a
  // silent port.
  EXPECT_TRUE(lone.wait_for(5s).has_value());
  EXPECT_TRUE(stranger.running());
}

TEST_F(InstallE2ETest, TheCleanupPreviewsAppliesOnlyAnUnchangedPlanAndKeepsRecordings) {
  configure(config_);
  const fs::path data = state_ / "data";
  write_file(data / "capture.log", "captura\n");
  write_file(data / "identity" / "machine.json", "{}");
  write_file(data / kSession / "part-000001.mp4", "video");
  {
    auto database = zivora::sqlite::Connection::open(data / "zud.avorir");
    // Gives the recording's folder a matching row, with a status that marks the session as over.
    database.execute("INSERT INTO sessions VALUES(?, 'closed')", kSession);
  }
  // The record without its key counts as a key already removed.
  fs::remove(data / "identity" / "machine.json");
  write_file(data / "identity" / "machine.json",
             R"({"version": 1, "kind": "cng-windows", "provider": "Microsoft Software Key )"
             R"(Storage Provider", "keyName": "KorvaneRUR-prueba", "publicKey": "x"})");
  // The cleanup talks through files beside the plan that share its name: plan.txt for the reader,
  // plan.ready when done and plan.error.txt for a refusal.
  const fs::path plan = temp_ / "w" / "plan.json";
  fs::create_directories(plan.parent_path());
  // The mode is given for a preview only: apply takes it from the plan that was written. Only the
  // exit code comes back, so messages have to be read from the files.
  const auto cleanup = [&](const std::string& action, const std::string& mode) {
    std::vector<std::string> argv = {kBuilt,     "--service",      "cleanup",
                                     "--config", config_.string(), "--action",
                                     action,     "--plan",         plan.string()};
    if (!mode.empty()) argv.insert(argv.end(), {"--mode", mode});
    return run(argv).exit_code;
  };
  // Little-endian UTF-16 with its byte order mark, for ASCII text only: "Se" becomes FF FE 53 00
  // 65 00.
  const auto utf16 = [](const std::string& ascii) {
    std::string bytes = "\xFF\xFE";
    for (const char c : ascii) bytes += std::string{c, '\0'};
    return bytes;
  };
  ASSERT_EQ(cleanup("preview", "reset"), 0) << read_file(temp_ / "w" / "plan.error.txt");
  const Value previewed = Value::parse(read_file(plan));
  std::vector<std::string> keys;
  for (const auto& [key, value] : previewed.items()) keys.push_back(key);
  // The comparison is between vectors, so the order of the keys is fixed as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"interruptedSessions", "unknown", "version", "mode", "state",
                                      "data", "config", "files", "preserved", "roots"}));
  const std::size_t count = previewed["files"].size();
  // rfind from position 0 finds the text at the very start or not at all, so the file has to begin
  // with the byte order mark and these words.
  EXPECT_EQ(read_file(temp_ / "w" / "plan.txt").rfind(utf16("Se elimina"), 0), 0u);
  // substr(2) drops the byte order mark, which stands only at the start of the file and would keep
  // this text from being found further in.
  EXPECT_NE(read_file(temp_ / "w" / "plan.txt")
                .find(utf16("n " + std::to_string(count) + " archivos.\r\n").substr(2)),
            std::string::npos);
  EXPECT_EQ(read_file(temp_ / "w" / "plan.ready"), "ready");

  // One byte more than when the plan was made. The plan no longer describes the files, so apply
  // must refuse with 2 and delete nothing, as the configuration still being there shows.
  write_file(data / "capture.log", "captura\n!");
  EXPECT_EQ(cleanup("apply", ""), 2);
  EXPECT_EQ(read_file(temp_ / "w" / "plan.error.txt"),
            utf16("Los archivos cambiaron. Vuelve a abrir el desinstalador para revisar la "
                  "limpieza."));
  EXPECT_TRUE(fs::exists(config_));

  // The refused plan cannot be used again; a new preview takes in the changed file, and the apply
  // then goes through.
  ASSERT_EQ(cleanup("preview", "reset"), 0);
  ASSERT_EQ(cleanup("apply", ""), 0) << read_file(temp_ / "w" / "plan.error.txt");
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(fs::exists(data / "zud.avorir"));
  EXPECT_FALSE(fs::exists(data / "identity"));
  const fs::path part = data / kSession / "part-000001.mp4";
  EXPECT_TRUE(fs::exists(part));
  // The reset removed the database, so this catalogue is what still records the recordings that
  // were kept.
  const Value catalogue = Value::parse(read_file(state_ / ".zivora-preserved-media.json"));
  EXPECT_EQ(catalogue["files"], Value{part.string()});

  // The purge works on what the reset left: the configuration file and the database are gone, yet
  // the recording must be found and removed, and the catalogue with it.
  ASSERT_EQ(cleanup("preview", "purge"), 0);
  ASSERT_EQ(cleanup("apply", ""), 0);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(state_ / ".zivora-preserved-media.json"));
}

TEST_F(InstallE2ETest, TheUninstallShowsThePlanAsksAndRemovesTheProgram) {
  configure(config_);
  const RunResult first =
      script({"--no-start", "--program", program_.string(), (temp_ / "k1").string()});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
  const TerminalRun kept =
      run_on_terminal({kScript, "--program", program_.string(), "--uninstall"}, env_, {"n"});
  // Declining ends with 1, after the plan has been shown, and leaves the configuration in place.
  EXPECT_EQ(kept.exit_code, 1) << kept.output;
  EXPECT_NE(kept.output.find("Se eliminarán"), std::string::npos) << kept.output;
  EXPECT_TRUE(fs::exists(config_));

  const TerminalRun removed =
      run_on_terminal({kScript, "--program", program_.string(), "--uninstall"}, env_, {"s"});
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(program_));
  EXPECT_FALSE(fs::exists(config_));
}

// An uninstall cut off at each file it deletes (its cleanup's and the
// program folder's removal), then run once more, as the venue would: the
// program and its state end up gone.
TEST_F(InstallE2ETest, AnUninstallCutOffAnywhereIsFinishedByRunningItAgain) {
  configure(config_);
  const RunResult first =
      script({"--no-start", "--program", program_.string(), (temp_ / "k1").string()});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
  // Both folders are saved because an uninstall deletes from both, and each cut needs them as they
  // were before it.
  fs::copy(state_, temp_ / "estado-antes", fs::copy_options::recursive);
  fs::copy(program_, temp_ / "P-antes", fs::copy_options::recursive);
  // Clears both folders first: a cut leaves some files behind, and a recursive copy does not
  // overwrite files that exist.
  const auto installed_again = [&] {
    fs::remove_all(state_);
    fs::remove_all(program_);
    fs::copy(temp_ / "estado-antes", state_, fs::copy_options::recursive);
    fs::copy(temp_ / "P-antes", program_, fs::copy_options::recursive);
  };
  const std::vector<std::string> uninstall = {kScript, "--program", program_.string(),
                                              "--uninstall"};
  const auto traced = [&](const std::vector<std::string>& options) {
    // The terminal runs it without a search of PATH.
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), uninstall.begin(), uninstall.end());
    return run_on_terminal(zivora::testing::under_strace(argv), env_, {"s"});
  };
  const TerminalRun whole = traced({"-o", (temp_ / "llamadas").string(), "-e",
                                    "trace=unlink,unlinkat,rename,renameat,renameat2"});
  ASSERT_EQ(whole.exit_code, 0) << whole.output;
  // strace counts each name apart in each process: a cut point is a name
  // and a count at which some process's call changed something.
  std::set<std::pair<std::string, int>> points;
  {
    std::map<std::pair<std::string, std::string>, int> counts;
    std::istringstream lines(read_file(temp_ / "llamadas"));
    // The process number is required here, unlike in the restore test, because the calls are
    // counted for each process.
    const std::regex call(R"(^(\d+) +(\w+)\()");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_search(line, match, call)) continue;
      // If two processes each delete a file with their first unlinkat, both give the point
      // unlinkat 1. The set keeps it once, and one cut then stands for either.
      const int at = ++counts[{match[1].str(), match[2].str()}];
      if (line.ends_with("= 0") || line.find("<unfinished") != std::string::npos)
        points.emplace(match[2].str(), at);
    }
  }
  ASSERT_FALSE(points.empty());
  // The folder's removal makes one call per file, alike but at its end,
  // where the program and its marker go: of a long run of one name, its
  // first and middle few and its last dozen are cut.
  std::map<std::string, std::vector<int>> by_name;
  // The set is ordered by name and then by count, so each list comes out ascending. The choice of
  // first, middle and last below depends on that.
  for (const auto& [name, at] : points) by_name[name].push_back(at);
  std::vector<std::pair<std::string, int>> cuts;
  for (const auto& [name, counts] : by_name) {
    for (std::size_t index = 0; index < counts.size(); ++index) {
      const std::size_t middle = counts.size() / 2;
      // Works on positions in the list, not on the counts themselves. Up to 24 are all kept; of
      // 100, positions 0 to 3, 50 to 53 and 88 to 99 are, which makes 20 cuts.
      if (counts.size() <= 24 || index < 4 || (index >= middle && index < middle + 4) ||
          index + 12 >= counts.size())
        cuts.emplace_back(name, counts[index]);
    }
  }
  for (const auto& [name, at] : cuts) {
    const std::string point = name + " #" + std::to_string(at);
    SCOPED_TRACE(point);
    installed_again();
    // The result is not looked at: the signal may strike any of the processes traced, so the
    // outcome is judged by what is left on disk.
    traced({"-o", "/dev/null", "-e", "trace=" + name, "-e",
            "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(at)});
    // With both gone the uninstall had finished in spite of the cut. If either remains, even the
    // configuration without its program, running it again must succeed.
    const bool left = fs::exists(program_) || fs::exists(config_);
    if (left) {
      const TerminalRun again = run_on_terminal(uninstall, env_, {"s"});
      EXPECT_EQ(again.exit_code, 0) << again.output;
    }
    EXPECT_FALSE(fs::exists(program_));
    EXPECT_FALSE(fs::exists(config_));
    std::cout << "[ cut      ] " << point << (left ? ": run again" : ": done") << "\n"
              << std::flush;
  }
}

}  // namespace
