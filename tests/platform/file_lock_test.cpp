/*
 * Checks FileLock between two openings in one process and between separate processes. The
 * cross-process checks go through a forked probe that opens the path afresh and reports by exit
 * status, so they see what the kernel enforces rather than what the lock object believes. The last
 * two tests fork a holder that reports over a pipe once it has tried the lock, then kill it and
 * reap it before probing again.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/errors.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zivora::platform {
namespace {

using testing::TempDir;

// Whether another process can take the lock right now: a forked child tries
// once and answers through its exit status.
bool free_for_another_process(const std::filesystem::path& path) {
  pid_t child = fork();
  if (child == 0) {
    FileLock lock(path);
    // _exit ends the child without running destructors or the test runner's exit handlers; a lock
    // it took goes when the process ends, and waitpid below makes sure that has happened.
    _exit(lock.try_lock() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PlatformFileLockTest, OpeningPreparesTheFileWithoutLocking) {
  TempDir dir;
  FileLock lock(dir / "new/folder/a.lock");
  EXPECT_EQ(testing::read_file(dir / "new/folder/a.lock"), "0");
  EXPECT_TRUE(free_for_another_process(dir / "new/folder/a.lock"));
  EXPECT_THROW(FileLock(dir.path()), OsError);
}

TEST(PlatformFileLockTest, TwoOpeningsInOneProcessExcludeEachOther) {
  TempDir dir;
  const auto path = dir / "a.lock";
  FileLock first(path);
  FileLock second(path);
  ASSERT_TRUE(first.try_lock());
  EXPECT_FALSE(second.try_lock());
  EXPECT_FALSE(free_for_another_process(path));
  first.unlock();
  EXPECT_TRUE(second.try_lock());
  // Closed while still locked, with no unlock first: closing alone has to release it.
  second.close();
  EXPECT_TRUE(free_for_another_process(path));
}

TEST(PlatformFileLockTest, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  TempDir dir;
  const auto path = dir / "a.lock";
  FileLock held(path);
  ASSERT_TRUE(held.try_lock());
  // POSIX record locks taken with fcntl vanish when the process closes any descriptor of the file,
  // so this unrelated open and close would expose a lock of that kind.
  int other = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_FALSE(free_for_another_process(path));
  FileLock moved = std::move(held);
  EXPECT_FALSE(free_for_another_process(path)) << "moving the lock must not release it";
}

// A program that the holder started and that outlives it must not keep the
// lock alive: the lock proves that its holder has ended.
TEST(PlatformFileLockTest, ProgramsStartedByTheHolderDoNotKeepTheLock) {
  TempDir dir;
  const auto path = dir / "a.lock";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t holder = fork();
  if (holder == 0) {
    FileLock lock(path);
    if (!lock.try_lock()) _exit(1);
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    pid_t sleeper = 0;
    if (posix_spawn(&sleeper, program, nullptr, nullptr, argv, environ) != 0) _exit(1);
    (void)!write(report[1], &sleeper, sizeof sleeper);
    pause();
    _exit(0);
  }
  // With this write end closed, a holder that exits early gives the read an end of file instead of
  // blocking it.
  close(report[1]);
  pid_t sleeper = 0;
  ASSERT_EQ(read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  close(report[0]);
  EXPECT_FALSE(free_for_another_process(path));
  ::kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The sleeper is still running here, so a lock descriptor it had inherited could keep the file
  // locked.
  EXPECT_TRUE(free_for_another_process(path));
  ::kill(sleeper, SIGKILL);  // reparented; reaped by the system
}

TEST(PlatformFileLockTest, KilledHolderReleasesTheLock) {
  TempDir dir;
  const auto path = dir / "a.lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    FileLock lock(path);
    char ok = lock.try_lock() ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // Keeps the lock object alive until SIGKILL, which lets no destructor run.
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_FALSE(free_for_another_process(path));
  ::kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(free_for_another_process(path));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace zivora::platform
