// A thread given a bounded wait at shutdown, whose body may still use its
// owner afterwards.
#include "common/bounded_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zivora::BoundedThread;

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

}  // namespace
