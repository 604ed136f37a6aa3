#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/process_table.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace zivora::platform {
namespace {

using namespace std::chrono_literals;
using zivora::testing::eventually;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::write_file;

// The shell only makes children that misbehave on purpose.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

using zivora::testing::eventually;

std::string read_line(Process& child) {
  std::string line;
  std::array<char, 1> byte{};
  while (line.empty() || line.back() != '\n') {
    auto n = child.read_stdout(byte, 10s);
    if (!n || *n == 0) break;
    line += byte[0];
  }
  return line;
}

std::string read_to_end(Process& child) {
  std::string text;
  std::array<char, 4096> buffer{};
  while (auto n = child.read_stdout(buffer, 20s)) {
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  return text;
}

std::set<std::string> open_fds(int pid) {
  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class FolderChange {
 public:
  explicit FolderChange(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~FolderChange() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  int exit_code;
  std::string stdout_text;
  std::string stderr_tail;
};

TEST(RunTest, ReportsExitStatusAndOutput) {
  const std::vector<RunCase> cases = {
      {"echo", {"/bin/echo", "hello", "world"}, 0, "hello world\n", ""},
      {"bare name from PATH", {"echo", "a b", "$HOME;|x"}, 0, "a b $HOME;|x\n", ""},
      {"exit code", sh("printf out; printf err >&2; exit 3"), 3, "out", "err"},
      {"killed by a signal", sh("kill -TERM $$"), -SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = run(c.argv, 30s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.stdout_text, c.stdout_text);
    EXPECT_EQ(result.stderr_tail, c.stderr_tail);
  }
}

TEST(RunTest, FeedsStdinWhileReadingOutput) {
  // Far more than a pipe holds in either direction: writing all input before
  // reading any output would stall both sides.
  std::string input;
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  RunOptions options;
  options.stdin_text = input;
  RunResult result = run({"/bin/cat"}, 60s, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.stdout_text == input);
}

TEST(RunTest, KeepsTheTailOfAChattyStderr) {
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
  RunResult result = run(sh("seq 1 100000 >&2; echo done"), 60s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "done\n");
  // The last 4096 bytes but the line they begin inside.
  const std::string window = expected.substr(expected.size() - 4096);
  EXPECT_EQ(result.stderr_tail, window.substr(window.find('\n') + 1));
  EXPECT_TRUE(result.stderr_cut);
}

// A tail cut at a byte would keep the end of a secret the cut went through,
// which no redaction then recognises: it keeps whole lines only.
TEST(RunTest, StderrTailIsWholeLines) {
  const std::string text = "primera\nclave=ABCDEFGHIJ\n\xC3\xA9ltima\n";
  const struct {
    const char* name;
    std::size_t tail_bytes;
    std::string tail;
    bool cut;
  } cases[] = {
      {"the cut inside the secret's line", 20, "\xC3\xA9ltima\n", true},
      {"the cut inside a character", 7, "", true},
      {"the cut at the secret's line", 25, "clave=ABCDEFGHIJ\n\xC3\xA9ltima\n", true},
      {"no cut", text.size(), text, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stderr_tail_bytes = c.tail_bytes;
    RunResult result =
        run(sh("printf 'primera\\nclave=ABCDEFGHIJ\\n\\303\\251ltima\\n' >&2"), 30s, options);
    EXPECT_EQ(result.stderr_tail, c.tail);
    EXPECT_EQ(result.stderr_cut, c.cut);
  }
}

// What a child is handed privately comes on its descriptor 3, which then
// ends; nothing else of ours comes with it, and its command line holds none
// of it.
TEST(RunTest, APrivateInputIsReadOnDescriptorThree) {
  RunOptions options;
  options.private_input = "rtsp://operador:clave@camara/x\n";
  const RunResult result =
      run(sh("cat <&3; for fd in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; "
             "done; cat /proc/$$/cmdline"),
          30s, options);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_tail;
  ASSERT_TRUE(result.stdout_text.starts_with(options.private_input)) << result.stdout_text;
  const std::string rest = result.stdout_text.substr(options.private_input.size());
  EXPECT_TRUE(rest.starts_with("3 /bin/sh")) << rest;
  EXPECT_EQ(rest.find("clave"), std::string::npos) << rest;

  options.private_input = std::string(kPrivateInputLimit + 1, 'x');
  EXPECT_THROW(run({"/bin/true"}, 30s, options), std::invalid_argument);
}

TEST(RunTest, DropsStdoutPastTheLimitWithoutStallingTheChild) {
  RunOptions options;
  options.max_stdout_bytes = 1000;
  RunResult result = run(sh("head -c 1000000 /dev/zero"), 60s, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, std::string(1000, '\0'));
  EXPECT_TRUE(result.stdout_truncated);
}

TEST(RunTest, EndsEverythingTheJobStarted) {
  const struct {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    bool timed_out;
    int exit_code;
  } cases[] = {
      // The child outlives its time limit.
      {"time-out", "sleep 60 & echo $!; wait", 1s, true, -SIGKILL},
      // The child ends but leaves a process holding the output pipes.
      {"leftover", "sleep 60 & echo $!", 30s, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = run(sh(c.script), c.timeout);
    EXPECT_EQ(result.timed_out, c.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    ASSERT_FALSE(result.stdout_text.empty());
    const int grandchild = std::stoi(result.stdout_text);
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  }
}

TEST(RunTest, AppliesFolderAndEnvironment) {
  TempDir dir;
  RunOptions options;
  options.cwd = dir.path();
  options.env_overrides = {{"HOME", "/zivora-home"}, {"ZIVORA_PROCESS_TEST", "a b=c"}};
  RunResult pwd = run({"/bin/pwd"}, 30s, options);
  EXPECT_EQ(pwd.stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");

  // A relative program path means relative to our folder, not the child's.
  write_file(dir / "tool", "#!/bin/sh\necho tool\n");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  RunOptions elsewhere;
  elsewhere.cwd = "/";
  {
    FolderChange in_dir(dir.path());
    EXPECT_EQ(run({"./tool"}, 30s, elsewhere).stdout_text, "tool\n");
  }

  RunResult env = run({"/usr/bin/env"}, 30s, options);
  std::vector<std::string> homes;
  bool has_test_variable = false;
  bool has_path = false;
  std::size_t start = 0;
  for (auto end = env.stdout_text.find('\n'); end != std::string::npos;
       start = end + 1, end = env.stdout_text.find('\n', start)) {
    std::string line = env.stdout_text.substr(start, end - start);
    if (line.rfind("HOME=", 0) == 0) homes.push_back(line);
    has_test_variable |= line == "ZIVORA_PROCESS_TEST=a b=c";
    has_path |= line.rfind("PATH=", 0) == 0;
  }
  EXPECT_EQ(homes, std::vector<std::string>{"HOME=/zivora-home"});
  EXPECT_TRUE(has_test_variable);
  EXPECT_TRUE(has_path) << "the rest of our environment is inherited";
}

TEST(SpawnTest, ReportsProgramsThatCannotStart) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  const struct {
    const char* name;
    std::vector<std::string> argv;
    SpawnOptions options;
    std::string message_part;
  } cases[] = {
      {"missing path", {"/nonexistent/zivora-program"}, {}, "No such file or directory"},
      {"missing name", {"zivora-no-such-program"}, {}, "No such file or directory"},
      {"not executable", {(dir / "not-executable").string()}, {}, "Permission denied"},
      {"missing folder",
       {"/bin/echo"},
       {.cwd = dir / "missing"},
       "cannot change to " + (dir / "missing").string() + ": No such file or directory"},
      {"log folder missing",
       {"/bin/echo"},
       {.err = Redirect::append_to(dir / "missing" / "log")},
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Process::spawn(c.argv, c.options);
      ADD_FAILURE() << "started";
    } catch (const OsError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
  // A child whose exec failed was collected, not left a zombie.
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(SpawnTest, ChildGetsOnlyItsStandardStreams) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately without O_CLOEXEC
  Process cat = Process::spawn(
      {"/bin/cat"}, {.in = Redirect::pipe(), .out = Redirect::pipe(), .err = Redirect::null()});
  // An echoed line proves cat is past its start-up and its fds are settled.
  ASSERT_TRUE(cat.write_stdin("x\n"));
  EXPECT_EQ(read_line(cat), "x\n");
  EXPECT_EQ(open_fds(cat.pid()), (std::set<std::string>{"0", "1", "2"}));
  ::close(leaked[0]);
  ::close(leaked[1]);
}

TEST(SpawnTest, ClosingStdinReachesTheChildWhileOthersRun) {
  // A later child holding a copy of the first one's stdin pipe would keep it
  // from ever seeing the end of its input.
  Process first = Process::spawn({"/bin/cat"}, {.in = Redirect::pipe(), .out = Redirect::null()});
  Process second = Process::spawn({"/bin/sleep", "60"}, {});
  first.close_stdin();
  EXPECT_EQ(first.wait_for(10s), 0);
  EXPECT_TRUE(second.running());
}

TEST(SpawnTest, ChildStartsWithDefaultSignals) {
  // Ignored signals and the mask survive exec; ours must not reach ffmpeg.
  ignore_sigpipe();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  RunResult result = run({"/bin/cat", "/proc/self/status"}, 30s);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  EXPECT_NE(result.stdout_text.find("SigBlk:\t0000000000000000\n"), std::string::npos);
  EXPECT_NE(result.stdout_text.find("SigIgn:\t0000000000000000\n"), std::string::npos);
}

TEST(SpawnTest, AppendsOutputToFiles) {
  TempDir dir;
  write_file(dir / "out.log", "earlier out\n");
  write_file(dir / "err.log", "earlier err\n");
  for (int round = 1; round <= 2; ++round) {
    Process child = Process::spawn(
        sh("echo out " + std::to_string(round) + "; echo err " + std::to_string(round) + " >&2"),
        {.out = Redirect::append_to(dir / "out.log"), .err = Redirect::append_to(dir / "err.log")});
    EXPECT_EQ(child.wait_for(30s), 0);
  }
  EXPECT_EQ(read_file(dir / "out.log"), "earlier out\nout 1\nout 2\n");
  EXPECT_EQ(read_file(dir / "err.log"), "earlier err\nerr 1\nerr 2\n");
}

TEST(SpawnTest, NewLogFilesAreOwnerOnly) {
  TempDir dir;
  Process child = Process::spawn({"/bin/echo", "x"}, {.out = Redirect::append_to(dir / "new.log")});
  EXPECT_EQ(child.wait_for(30s), 0);
  EXPECT_EQ(read_file(dir / "new.log"), "x\n");
  EXPECT_EQ(std::filesystem::status(dir / "new.log").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ProcessTest, WritingToAChildThatTakesNoInputFails) {
  const struct {
    const char* name;
    std::string script;
    bool wait_for_exit;
    std::size_t bytes;
  } cases[] = {
      {"exited", "exit 0", true, 2},
      {"closed its stdin", "exec 0<&-; echo ready; exec sleep 60", false, 2},
      {"never reads", "echo ready; exec sleep 60", false, 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process child = Process::spawn(sh(c.script), {.in = Redirect::pipe(), .out = Redirect::pipe()});
    if (c.wait_for_exit) {
      ASSERT_EQ(child.wait_for(10s), 0);
    } else {
      ASSERT_EQ(read_line(child), "ready\n");
    }
    // Without SIGPIPE ignored this would end the test program.
    EXPECT_FALSE(child.write_stdin(std::string(c.bytes, 'q'), 200ms));
  }
}

TEST(ProcessTest, WaitsAndSignals) {
  Process child = Process::spawn({"/bin/sleep", "60"}, {});
  EXPECT_EQ(child.wait_for(50ms), std::nullopt);
  EXPECT_TRUE(child.running());
  child.terminate();
  EXPECT_EQ(child.wait_for(10s), -SIGTERM);
  EXPECT_FALSE(child.running());
  child.kill();  // after the end: harmless
}

TEST(ProcessTest, StopEscalatesToKill) {
  const struct {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    int status;
  } cases[] = {
      {"ends on SIGTERM", "exec sleep 60", 10s, -SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 60", 200ms, -SIGKILL},
      {"no grace", "exec sleep 60", 0ms, -SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process child = Process::spawn(sh(c.script), {.out = Redirect::pipe()});
    if (c.script.find("ready") != std::string::npos) {
      ASSERT_EQ(read_line(child), "ready\n");
    }
    EXPECT_EQ(child.stop(c.grace), c.status);
  }
}

TEST(ProcessTest, DestructorKillsAndReapsAnOwnedChild) {
  int pid;
  {
    Process child = Process::spawn({"/bin/sleep", "60"}, {});
    pid = child.pid();
  }
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "already reaped";
}

TEST(ProcessTest, GroupEndsWithItsProcessObject) {
  // Like a job: what the child started lives until the Process goes away,
  // even when the child itself has ended.
  const struct {
    const char* name;
    std::string script;
    bool leader_ends;
  } cases[] = {
      {"leader running", "sleep 60 & echo $!; wait", false},
      {"leader ended", "sleep 60 & echo $!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int grandchild;
    {
      Process child =
          Process::spawn(sh(c.script), {.out = Redirect::pipe(), .new_process_group = true});
      EXPECT_EQ(::getpgid(child.pid()), child.pid());
      grandchild = std::stoi(read_line(child));
      if (c.leader_ends) {
        EXPECT_EQ(child.wait_for(10s), 0);
        EXPECT_FALSE(process_alive(child.pid())) << "an ended leader is not alive";
      }
      EXPECT_TRUE(process_alive(grandchild));
    }
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  }
}

// A starter killed outright (kill -9) takes its child with it, but what an
// outside program started lives on unless the child's whole group is to
// end with the starter. The starter is this test run again by itself.
TEST(ProcessTest, AGroupThatEndsWithUsDiesWithItsKilledStarter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // Set once: the starter, which runs this test again, keeps the folder.
  ::setenv("ZIVORA_TEST_GROUP_FOLDER", dir.path().c_str(), 0);
  const std::filesystem::path folder = std::getenv("ZIVORA_TEST_GROUP_FOLDER");
  const auto start = [&](const std::string& name, bool whole_group) {
    const std::string out = (folder / name).string();
    return Process::spawn(
        sh("sleep 60 & echo $! > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "'; wait"),
        {.out = Redirect::null(),
         .err = Redirect::null(),
         .new_process_group = true,
         .end_group_with_us = whole_group});
  };
  EXPECT_EXIT(
      {
        Process alone = start("alone", false);
        Process whole = start("whole", true);
        eventually([&] {
          return std::filesystem::exists(folder / "alone") &&
                 std::filesystem::exists(folder / "whole");
        });
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("ZIVORA_TEST_GROUP_FOLDER");
  ASSERT_TRUE(std::filesystem::exists(folder / "alone") &&
              std::filesystem::exists(folder / "whole"));
  const int left_alone = std::stoi(read_file(folder / "alone"));
  const int in_whole_group = std::stoi(read_file(folder / "whole"));
  EXPECT_TRUE(eventually([&] { return !process_alive(in_whole_group); }));
  EXPECT_TRUE(process_alive(left_alone)) << "the case without the option proves nothing";
  ::kill(left_alone, SIGKILL);
}

TEST(ProcessTest, DetachedChildOutlivesItsProcessObject) {
  int pid;
  {
    Process child = Process::spawn({"/bin/sleep", "60"}, {.detached = true});
    pid = child.pid();
    EXPECT_EQ(::getsid(pid), pid);
  }
  EXPECT_TRUE(process_alive(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Gone from /proc means reaped, not a zombie.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// The death signal follows the thread that forked: a child, tied to the
// process, must survive the end of the thread that asked for it, in a group
// of its own or not (its end with the process is seen from outside, on the
// real programs).
TEST(ProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "own group" : "our group");
    std::optional<Process> child;
    std::thread([&] {
      child = Process::spawn({"/bin/sleep", "60"}, {.new_process_group = group});
    }).join();
    ASSERT_TRUE(child);
    // A death signal tied to the thread would have come by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(child->running());
  }
}

TEST(ProcessTest, LaunchedProgramIsNobodysChildInASessionOfItsOwn) {
  TempDir dir;
  const std::string out = (dir / "out").string();
  launch_detached(
      sh("echo $$ > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "'; exec sleep 60"),
      {.out = Redirect::null(), .err = Redirect::null()});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "out"); }));
  const int pid = std::stoi(read_file(dir / "out"));
  ASSERT_TRUE(
      eventually([&] { return read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
  // A session of its own, which it does not lead: it can never take a
  // terminal.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_NE(::getsid(pid), pid);
  std::istringstream stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  for (int i = 0; i < 4 && stat >> field; ++i) {
  }
  EXPECT_NE(std::stoi(field), ::getpid()) << "parent";
  // Only the standard streams; sleep's own start-up can hold a file for a
  // moment after the exec, but an inherited descriptor would stay.
  const auto open_fds = [&] {
    std::set<std::string> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds.insert(entry.path().filename().string());
    return fds;
  };
  const std::set<std::string> standard{"0", "1", "2"};
  EXPECT_TRUE(eventually([&] { return open_fds() == standard; })) << open_fds().size();
  EXPECT_EQ(::kill(pid, SIGKILL), 0);

  EXPECT_THROW(launch_detached({(dir / "missing").string()}, {}), OsError);
}

TEST(ProcessTest, EndsProcessesByPid) {
  const struct {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    int status;
  } cases[] = {
      {"ends on SIGTERM", "echo ready; exec sleep 60", 10s, -SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 60", 200ms, -SIGKILL},
      {"no grace", "echo ready; exec sleep 60", 0ms, -SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process child = Process::spawn(sh(c.script), {.out = Redirect::pipe()});
    ASSERT_EQ(read_line(child), "ready\n");
    EXPECT_TRUE(process_alive(child.pid()));
    EXPECT_TRUE(end_process(child.pid(), c.grace));
    EXPECT_FALSE(process_alive(child.pid()));
    EXPECT_EQ(child.wait_for(10s), c.status);
  }
}

// A start reads every process of the account while others come and go:
// one that ends between the open and the read of its files is unreadable,
// never an error.
TEST(ProcessTest, ProcessesEndingWhileTheyAreReadAreUnreadableNotAnError) {
  std::atomic<bool> done{false};
  std::vector<int> pids;
  std::mutex pids_lock;
  std::thread churn([&] {
    while (!done) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      {
        std::lock_guard guard(pids_lock);
        pids.push_back(child);
      }
      ::waitpid(child, nullptr, 0);
    }
  });
  for (int round = 0; round < 20000;) {
    int pid = 0;
    {
      std::lock_guard guard(pids_lock);
      if (!pids.empty()) pid = pids.back();
    }
    if (pid == 0) continue;
    ++round;
    EXPECT_NO_THROW({
      (void)process_arguments(pid);
      (void)process_variable(pid, "PATH");
    });
  }
  done = true;
  churn.join();
}

TEST(ProcessTest, KnowsItsOwnExecutable) {
  auto path = current_executable_path();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "platform_process_tests");
  EXPECT_TRUE(process_alive(::getpid()));
}

class FfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_F(FfmpegTest, OneShotJobExitsCleanly) {
  RunResult result = run({"/usr/bin/ffmpeg", "-hide_banner", "-f", "lavfi", "-i",
                          "testsrc=size=160x120:rate=10", "-t", "1", "-f", "null", "-"},
                         60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_tail;
}

TEST_F(FfmpegTest, RecorderStreamsMpegTsAndStopsOnQ) {
  TempDir dir;
  write_file(dir / "capture.log", "earlier\n");
  Process ffmpeg = Process::spawn({"/usr/bin/ffmpeg", "-hide_banner", "-re", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=10", "-f", "mpegts", "-"},
                                  {.in = Redirect::pipe(),
                                   .out = Redirect::pipe(),
                                   .err = Redirect::append_to(dir / "capture.log"),
                                   .new_process_group = true});

  std::string stream;
  std::array<char, 4096> buffer{};
  while (stream.size() < 2 * 188) {
    auto n = ffmpeg.read_stdout(buffer, 20s);
    ASSERT_TRUE(n && *n > 0) << read_file(dir / "capture.log");
    stream.append(buffer.data(), *n);
  }
  EXPECT_EQ(stream[0], '\x47');  // MPEG-TS packets are 188 bytes, each opening with 0x47
  EXPECT_EQ(stream[188], '\x47');

  ASSERT_TRUE(ffmpeg.write_stdin("q\n"));
  read_to_end(ffmpeg);  // ffmpeg must be able to write its last packets
  EXPECT_EQ(ffmpeg.wait_for(20s), 0) << read_file(dir / "capture.log");
  const std::string log = read_file(dir / "capture.log");
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u);
  EXPECT_NE(log.find("Input #0, lavfi"), std::string::npos);
}

}  // namespace
}  // namespace zivora::platform
