// A job ends its child's whole tree, orphans and other sessions included,
// and nothing outside it.
#include "platform/process_job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "support/eventually.h"

namespace {
using namespace std::chrono_literals;
using zivora::platform::Process;
using zivora::platform::ProcessJob;
using zivora::platform::Redirect;
using zivora::platform::SpawnOptions;

std::vector<int> read_pids(Process& child, std::size_t count) {
  std::string text;
  std::array<char, 256> buffer;
  for (int i = 0; i < 100 && std::count(text.begin(), text.end(), '\n') < long(count); ++i) {
    if (auto got = child.read_stdout(buffer, 100ms); got && *got > 0)
      text.append(buffer.data(), *got);
  }
  std::istringstream in(text);
  std::vector<int> pids;
  int pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

bool alive(int pid) {
  const auto entry = zivora::platform::read_process(pid);
  return entry && entry->state != 'Z';
}

// Starts the shell `script` in `job` as the host starts a child; the script
// prints the pids of the two grandchildren it starts.
Process start_tree(ProcessJob& job, const std::string& script, std::vector<int>& grandchildren) {
  SpawnOptions options;
  options.out = Redirect::pipe();
  options.new_process_group = true;
  Process child = Process::spawn({"sh", "-c", script}, options);
  job.add(child);
  grandchildren = read_pids(child, 2);
  return child;
}

TEST(ProcessJobTest, CloseEndsTheTreeEvenAfterItsLeaderDied) {
  ProcessJob job;
  std::vector<int> grandchildren;
  // One grandchild in a session of its own, one in the child's group.
  Process child = start_tree(job, "setsid sleep 301 & echo $!; sleep 302 & echo $!; exec sleep 303",
                             grandchildren);
  ASSERT_EQ(grandchildren.size(), 2u);
  Process stranger = Process::spawn({"sleep", "304"}, {});

  // Seen once while their parent lived; then orphaned to us.
  std::this_thread::sleep_for(100ms);
  job.note(zivora::platform::process_tree(::getpid()));
  child.kill();
  ASSERT_TRUE(child.wait_for(5s));
  job.close();
  for (int pid : grandchildren) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_TRUE(stranger.running());
  job.close();  // nothing the second time
}

TEST(ProcessJobTest, AChildThatLeadsNoGroupIsRefusedAndEnded) {
  ProcessJob job;
  Process child = Process::spawn({"sleep", "300"}, {});
  EXPECT_THROW(job.add(child), zivora::OsError);
  EXPECT_TRUE(child.wait_for(5s));
}

// The host's view of its tree: what it started, their descendants and the
// orphans it adopted as their reaper; nothing else.
TEST(ProcessTreeTest, ListsEveryDescendantOfTheReaper) {
  ProcessJob job;
  std::vector<int> grandchildren;
  Process child = start_tree(
      job, "setsid sleep 311 & echo $!; (sleep 312 & echo $!); exec sleep 313", grandchildren);
  ASSERT_EQ(grandchildren.size(), 2u);
  // The subshell that started the second one ends on its own.
  ASSERT_TRUE(zivora::testing::eventually([&] {
    const auto entry = zivora::platform::read_process(grandchildren[1]);
    return entry && entry->parent == ::getpid();
  }));

  std::map<int, int> parents;
  for (const auto& entry : zivora::platform::process_tree(::getpid()))
    parents[entry.pid] = entry.parent;
  EXPECT_EQ(parents[child.pid()], ::getpid());
  EXPECT_EQ(parents[grandchildren[0]], child.pid());
  EXPECT_EQ(parents[grandchildren[1]], ::getpid());  // orphaned to us
  EXPECT_FALSE(parents.contains(::getpid()));
  EXPECT_FALSE(parents.contains(1));
  EXPECT_TRUE(zivora::platform::process_tree(grandchildren[0]).empty());
  job.close();
}

}  // namespace
