/*
 * Checks the lock taken by file_lock: what it does to the lock file, how long a caller waits, and
 * who gets it when a holder releases it, dies or throws. Exclusion between processes needs a
 * second process, so children made with ForkedChild take the lock on their side and report over a
 * pipe. Reading a child's line before acting puts both sides in a known order. hold_until_told is
 * the usual child, and free_for_another_process runs it as a probe.
 */
#include "contract/identity/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contract/identity/identity_errors.h"
#include "identity/forked_child.h"
#include "platform/errors.h"
#include "platform/process_table.h"
#include "support/temp_dir.h"

namespace zivora::identity {
namespace {

using namespace std::chrono_literals;
using testing::ChildChannel;
using testing::ForkedChild;
using testing::TempDir;

// A child that takes the lock, says "held" (or "busy"), and keeps it until
// it is told to go or killed.
int hold_until_told(const std::filesystem::path& lock_path, const ChildChannel& channel) {
  try {
    // Timeout 0 makes the answer come promptly. Only IdentityError counts as busy; any other
    // exception ends the child with status 99 and no line.
    FileLockGuard guard = file_lock(lock_path, 0s);
    channel.report("held");
    channel.wait_command();
  } catch (const IdentityError&) {
    channel.report("busy");
  }
  return 0;
}

// Whether a fresh process gets the lock with a timeout of 0.
bool free_for_another_process(const std::filesystem::path& lock_path) {
  ForkedChild probe(
      [&](const ChildChannel& channel) { return hold_until_told(lock_path, channel); });
  // Returning destroys the probe, which kills and reaps the child, so a lock it obtained is free
  // again for the caller. An empty line from a child that failed counts as not free.
  return probe.read_line() == "held";
}

TEST(FileLockTest, CreatesFoldersAndFillsAnEmptyFileWithZeroOnce) {
  TempDir dir;
  const auto created = dir / "a/b/service.lock";
  { FileLockGuard guard = file_lock(created); }
  EXPECT_EQ(testing::read_file(created), "0");
  { FileLockGuard guard = file_lock(created); }
  EXPECT_EQ(testing::read_file(created), "0") << "the file is kept and never rewritten";

  const auto empty = dir / "empty.lock";
  testing::write_file(empty, "");
  { FileLockGuard guard = file_lock(empty); }
  // An existing empty file is treated like a new one, whereas other content, such as "abc" below,
  // is kept.
  EXPECT_EQ(testing::read_file(empty), "0");

  const auto other = dir / "other.lock";
  testing::write_file(other, "abc");
  { FileLockGuard guard = file_lock(other); }
  EXPECT_EQ(testing::read_file(other), "abc");
}

TEST(FileLockTest, UnusablePathIsAnOperatingSystemError) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder.lock");
  EXPECT_THROW(file_lock(dir / "folder.lock", 0s), OsError);
  testing::write_file(dir / "file", "x");
  EXPECT_THROW(file_lock(dir / "file" / "sub.lock", 0s), OsError);
}

TEST(FileLockTest, HeldByAnotherProcessFailsWithTheBusyError) {
  TempDir dir;
  const auto path = dir / "held.lock";
  ForkedChild holder([&](const ChildChannel& channel) { return hold_until_told(path, channel); });
  ASSERT_EQ(holder.read_line(), "held");

  // A zero or negative timeout must end in the same busy error as one that runs out.
  for (double timeout : {0.0, -1.0, 0.05, 0.2}) {
    try {
      FileLockGuard guard = file_lock(path, std::chrono::duration<double>(timeout));
      ADD_FAILURE() << "obtained a held lock with timeout " << timeout;
    } catch (const IdentityError& error) {
      // The text is checked as well because IdentityError also reports other failures, such as a
      // missing device key.
      EXPECT_NE(std::string(error.what()).find("en curso"), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(testing::read_file(path), "0");
}

TEST(FileLockTest, WaiterGetsTheLockOnceTheHolderReleasesOrDies) {
  TempDir dir;
  const auto path = dir / "handover.lock";
  {
    ForkedChild holder([&](const ChildChannel& channel) {
      FileLockGuard guard = file_lock(path, 0s);
      channel.report("held");
      channel.wait_command();
      std::this_thread::sleep_for(300ms);  // released while the test waits
      return 0;
    });
    ASSERT_EQ(holder.read_line(), "held");
    // The child sleeps 300 ms after this byte, so the acquisition below normally begins while the
    // lock is still held and has to wait.
    holder.send('x');
    EXPECT_NO_THROW({ FileLockGuard guard = file_lock(path, 10s); });
  }
  {
    ForkedChild holder([&](const ChildChannel& channel) { return hold_until_told(path, channel); });
    ASSERT_EQ(holder.read_line(), "held");
    holder.kill();
    // A killed child runs no destructors, so only the system can free the lock. Once the child is
    // reaped it has ended, and a timeout of 0 is enough.
    holder.wait();
    EXPECT_NO_THROW({ FileLockGuard guard = file_lock(path, 0s); })
        << "the system releases the lock of a killed holder";
  }
}

TEST(FileLockTest, ALockHeldUntilExitComesFreeOnlyOnceItsHolderHasEnded) {
  TempDir dir;
  const auto path = dir / "host.lock";
  // The inner block closes before "held" is reported, so an ordinary guard would already have
  // released the lock when the test probes it.
  ForkedChild holder([&](const ChildChannel& channel) {
    { hold_until_exit(file_lock(path, 0s)); }
    channel.report("held");
    channel.wait_command();
    std::this_thread::sleep_for(300ms);  // the rest of the holder's end
    return 0;
  });
  ASSERT_EQ(holder.read_line(), "held");
  EXPECT_FALSE(free_for_another_process(path)) << "released with the scope that took it";
  holder.send('x');
  EXPECT_NO_THROW({ FileLockGuard guard = file_lock(path, 10s); });
  // Must come before wait(): until it is reaped, an ended child keeps its pid and shows state 'Z',
  // so the entry cannot belong to another process.
  const auto entry = platform::read_process(holder.pid());
  EXPECT_TRUE(!entry || entry->state == 'Z') << "free while its holder still ran";
  EXPECT_EQ(holder.wait(), 0);
}

TEST(FileLockTest, NestedAcquisitionInOneThreadFailsAndKeepsTheOuterLock) {
  TempDir dir;
  const auto path = dir / "identity.lock";
  {
    FileLockGuard outer = file_lock(path, 0s);
    // The second attempt must give up after 0.2 s instead of waiting forever for its own thread.
    EXPECT_THROW(file_lock(path, 0.2s), IdentityError);
    // Asked from another process, because closing a second descriptor of a file can drop a
    // process's POSIX record locks without the process noticing.
    EXPECT_FALSE(free_for_another_process(path))
        << "the failed inner attempt dropped the outer lock";
  }
  EXPECT_TRUE(free_for_another_process(path));
}

TEST(FileLockTest, ErrorInsideTheBlockReachesTheCallerAndFreesTheLock) {
  TempDir dir;
  const auto path = dir / "work.lock";
  EXPECT_THROW(
      {
        FileLockGuard guard = file_lock(path);
        throw std::logic_error("inside");
      },
      std::logic_error);
  // Unwinding destroyed the guard, so a new process must get the lock at once.
  EXPECT_TRUE(free_for_another_process(path));
}

// Processes and threads that all increment a counter file under the lock,
// with a marker file that must never exist twice: exclusion holds between
// processes, between threads and between acquisitions of one process.
TEST(FileLockTest, RacingProcessesAndThreadsHoldTheLockOneAtATime) {
  TempDir dir;
  const auto lock_path = dir / "counter.lock";
  const auto counter = dir / "counter";
  const auto marker = dir / "inside";
  testing::write_file(counter, "0");
  constexpr int kRounds = 40;

  auto work = [&]() -> bool {
    for (int i = 0; i < kRounds; ++i) {
      FileLockGuard guard = file_lock(lock_path, 30s);
      if (std::filesystem::exists(marker)) return false;
      testing::write_file(marker, "");
      int value = std::stoi(testing::read_file(counter));
      // Yielding between read and write widens the gap in which an intruder would cause a lost
      // update.
      std::this_thread::yield();
      testing::write_file(counter, std::to_string(value + 1));
      // Has to happen before the guard goes at the end of the round, or the next holder would find
      // the marker and report a false intrusion.
      std::filesystem::remove(marker);
    }
    return true;
  };

  // The processes are forked before any thread starts, since fork copies only the calling thread
  // and could leave locks held by the others stuck in the child.
  std::vector<std::unique_ptr<ForkedChild>> processes;
  for (int p = 0; p < 3; ++p) {
    processes.push_back(
        std::make_unique<ForkedChild>([&](const ChildChannel&) { return work() ? 0 : 1; }));
  }
  std::atomic<bool> threads_ok = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      if (!work()) threads_ok = false;
    });
  }
  for (auto& thread : threads) thread.join();
  // Status 1 means the marker was seen, 99 an exception and -1 a signal.
  for (auto& process : processes) EXPECT_EQ(process->wait(), 0) << "a process saw another inside";
  EXPECT_TRUE(threads_ok) << "a thread saw another inside";
  // Three processes and two threads do 40 rounds each, so the counter must reach 200; a lost
  // update leaves it lower.
  EXPECT_EQ(testing::read_file(counter), std::to_string(5 * kRounds));
}

}  // namespace
}  // namespace zivora::identity
