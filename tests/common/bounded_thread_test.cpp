// A thread, or a group of threads, given a bounded wait at shutdown, whose
// body may still use its owner afterwards.
#include "common/bounded_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zivora::BoundedThread;
using zivora::BoundedThreads;

// An owner whose thread's body writes into the owner once let go.
struct Owner {
  std::vector<int> written;
  BoundedThread thread;
};

TEST(BoundedThread, AnOwnersEndWaitsForABodyThatOutlivedTheBoundedWait) {
  for (const bool replaced : {false, true}) {
    std::atomic<bool> go{false};
    std::atomic<bool> finished{false};
    auto owner = std::make_unique<Owner>();
    owner->thread = BoundedThread([&go, &finished, written = &owner->written] {
      while (!go) std::this_thread::sleep_for(1ms);
      written->push_back(1);
      finished = true;
    });
    EXPECT_FALSE(owner->thread.join_within(20ms));
    EXPECT_TRUE(owner->thread.joinable());
    std::thread letting_go([&go] {
      std::this_thread::sleep_for(100ms);
      go = true;
    });
    if (replaced)
      owner->thread = BoundedThread([] {});
    else
      owner.reset();
    // The body has written while what it writes into was still there.
    EXPECT_TRUE(finished) << (replaced ? "replaced" : "destroyed");
    letting_go.join();
  }
}

// An owner whose group of threads writes into it.
struct GroupOwner {
  std::atomic<int> written{0};
  BoundedThreads threads;
};

TEST(BoundedThreads, AnOwnersEndWaitsForEveryBodyThatOutlivedTheBoundedWait) {
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  auto owner = std::make_unique<GroupOwner>();
  EXPECT_TRUE(owner->threads.join_within(0ms));  // none yet
  for (int i = 0; i < 3; ++i) {
    owner->threads.start([&go, &finished, written = &owner->written] {
      while (!go) std::this_thread::sleep_for(1ms);
      ++*written;
      ++finished;
    });
  }
  EXPECT_FALSE(owner->threads.join_within(20ms));
  std::thread letting_go([&go] {
    std::this_thread::sleep_for(100ms);
    go = true;
  });
  owner.reset();
  // Every body wrote while what it writes into was still there.
  EXPECT_EQ(finished, 3);
  letting_go.join();
}

TEST(BoundedThreads, AGroupWhoseBodiesEndedNeedsNoWait) {
  BoundedThreads threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) threads.start([&ran] { ++ran; });
  EXPECT_TRUE(threads.join_within(10s));
  EXPECT_EQ(ran, 4);
}

}  // namespace
