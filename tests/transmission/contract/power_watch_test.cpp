/*
 * Drives PowerWatch through a fake platform that stores the registered routines and can be told to
 * refuse a registration or its removal. A test sends event numbers to the stored routines and
 * counts how often the owner's invalidate function runs. Further tests follow a watch through
 * close, scoped use, destruction and the static _cleanup, which retries closes that were refused.
 * The last test replaces the fake with a SuspendWatch that reads two hand-set clocks.
 */
#include "contract/transmission_contract/power_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "transmission/contract/key_test_support.h"

namespace zivora::contract {
namespace {

// The platform's side of the subscription, driven by the test. The api it
// hands out shares it, so the exit cleanup can still reach it after a test.
struct FakePlatform {
  // Held while the api functions and notify touch the routines. The tests set the status fields
  // without it, between calls.
  std::mutex mutex;
  std::map<std::uint64_t, platform::SuspendCallback> routines;
  std::uint64_t next_handle = 41;
  std::uint32_t register_status = 0;
  // Reports success but hands out handle 0, the second way a registration can fail.
  bool null_handle = false;
  std::uint32_t unregister_status = 0;
  int unregister_calls = 0;

  static platform::SuspendApi api(const std::shared_ptr<FakePlatform>& fake) {
    return {
        [fake](platform::SuspendCallback routine, std::uint64_t& handle) {
          std::lock_guard lock(fake->mutex);
          if (fake->register_status != 0) return fake->register_status;
          // With null_handle set, the handle is 0, next_handle does not advance and no routine is
          // stored, so notify has nobody to reach.
          handle = fake->null_handle ? 0 : fake->next_handle++;
          if (handle != 0) fake->routines.emplace(handle, std::move(routine));
          // The lambda states no return type, so each return must deduce the same one; a plain 0
          // would not compile beside register_status.
          return std::uint32_t{0};
        },
        [fake](std::uint64_t handle) {
          std::lock_guard lock(fake->mutex);
          // Counted before the status is looked at, so a refused attempt counts too. One refused
          // close and one that succeeds give 2.
          ++fake->unregister_calls;
          // A refusal leaves the routine in the map, and later events still reach it.
          if (fake->unregister_status != 0) return fake->unregister_status;
          fake->routines.erase(handle);
          return std::uint32_t{0};
        },
    };
  }

  // Sends one event to every registered routine; their results.
  std::vector<std::uint32_t> notify(std::uint32_t event) {
    // The routines are copied under the lock and called after it is released. A routine that
    // unregistered itself would otherwise lock the same non-recursive mutex again and hang.
    std::vector<platform::SuspendCallback> targets;
    {
      std::lock_guard lock(mutex);
      for (const auto& [handle, routine] : routines) targets.push_back(routine);
    }
    std::vector<std::uint32_t> results;
    for (const auto& routine : targets) results.push_back(routine(event));
    return results;
  }
};

struct PowerWatchTest : ::testing::Test {
  std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
  std::atomic<int> calls{0};
  PowerWatch::Invalidate counting = [this] { ++calls; };
};

TEST_F(PowerWatchTest, SuspendAndResumeNoticesEachCallInvalidate) {
  PowerWatch watch(counting, FakePlatform::api(fake));
  struct Case {
    std::uint32_t event;
    int calls_after;
  };
  // Events 4, 18 and 7 each raise the count by one; 10, 0 and 5 leave it alone. All of them are
  // answered with 0, and the repeated 7 shows that a notice is not swallowed because it came
  // before.
  for (const Case& test :
       {Case{10, 0}, Case{4, 1}, Case{18, 2}, Case{7, 3}, Case{0, 3}, Case{5, 3}, Case{7, 4}}) {
    EXPECT_EQ(fake->notify(test.event), std::vector<std::uint32_t>{0}) << test.event;
    EXPECT_EQ(calls, test.calls_after) << test.event;
  }
  watch.close();
  // The empty result means that no routine is registered any more, not that one ran and ignored
  // the event.
  EXPECT_EQ(fake->notify(7), std::vector<std::uint32_t>{});
  EXPECT_EQ(calls, 4);
}

TEST_F(PowerWatchTest, RaisingInvalidateIsRecordedAndTheNextNoticeStillCallsIt) {
  int attempts = 0;
  PowerWatch watch(
      [&] {
        // Only the first call throws. The platform must still get 0, since the exception may not
        // pass through its callback.
        if (++attempts == 1) throw std::runtime_error("owner failed");
      },
      FakePlatform::api(fake));
  EXPECT_FALSE(watch.callback_failed());
  EXPECT_EQ(fake->notify(4), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(watch.callback_failed());
  EXPECT_EQ(fake->notify(7), std::vector<std::uint32_t>{0});
  EXPECT_EQ(attempts, 2);
  // The flag stays set after a later call succeeds, so it tells that some call failed, not that
  // the latest one did.
  EXPECT_TRUE(watch.callback_failed());
}

TEST_F(PowerWatchTest, RefusedRegistrationLeavesNothingRegistered) {
  const std::string failed = "503 CAPABILITY_UNAVAILABLE: Suspend/resume subscription failed";
  fake->register_status = 5;
  EXPECT_EQ(outcome([&] { PowerWatch(counting, FakePlatform::api(fake)); }), failed);
  fake->register_status = 0;
  fake->null_handle = true;
  EXPECT_EQ(outcome([&] { PowerWatch(counting, FakePlatform::api(fake)); }), failed);
  // Were a half-built watch still on the cleanup list, this call would try to unregister it and
  // the count would not stay 0.
  PowerWatch::_cleanup();
  EXPECT_EQ(fake->unregister_calls, 0);
}

TEST_F(PowerWatchTest, CloseEndsTheRegistrationOnce) {
  PowerWatch watch(counting, FakePlatform::api(fake));
  EXPECT_FALSE(watch.closed());
  watch.close();
  watch.close();
  EXPECT_TRUE(watch.closed());
  EXPECT_EQ(fake->unregister_calls, 1);
}

TEST_F(PowerWatchTest, RefusedCloseKeepsTheWatchForALaterClose) {
  PowerWatch watch(counting, FakePlatform::api(fake));
  fake->unregister_status = 6;
  EXPECT_EQ(outcome([&] { watch.close(); }),
            "503 CAPABILITY_UNAVAILABLE: Power subscription cleanup failed");
  EXPECT_FALSE(watch.closed());
  // After a refused close the watch is still registered and still calls invalidate, so no suspend
  // goes unnoticed before the retry.
  fake->notify(7);
  EXPECT_EQ(calls, 1);
  fake->unregister_status = 0;
  // _cleanup is static and finds the open watch by itself; this second attempt is the one that
  // succeeds.
  PowerWatch::_cleanup();
  EXPECT_TRUE(watch.closed());
  EXPECT_EQ(fake->unregister_calls, 2);
}

TEST_F(PowerWatchTest, ScopedUseClosesAlsoWhenTheScopeFails) {
  PowerWatch watch(counting, FakePlatform::api(fake));
  EXPECT_EQ(watch.scoped([](PowerWatch& inside) { return inside.closed() ? 0 : 42; }), 42);
  EXPECT_TRUE(watch.closed());

  PowerWatch failing(counting, FakePlatform::api(fake));
  // The scope's own exception must come out unchanged, with the watch closed on the way.
  EXPECT_THROW(failing.scoped([](PowerWatch&) { throw std::logic_error("scope failed"); }),
               std::logic_error);
  EXPECT_TRUE(failing.closed());

  // The close's own refusal reaches the caller after a scope that ended well.
  PowerWatch refused(counting, FakePlatform::api(fake));
  fake->unregister_status = 6;
  EXPECT_EQ(outcome([&] { refused.scoped([](PowerWatch&) {}); }),
            "503 CAPABILITY_UNAVAILABLE: Power subscription cleanup failed");
  // Lets the last close succeed, so that no open watch is left for the exit cleanup.
  fake->unregister_status = 0;
  refused.close();
}

TEST_F(PowerWatchTest, ExitCleanupClosesEveryWatchDespiteOneRefusal) {
  auto stubborn = std::make_shared<FakePlatform>();
  PowerWatch first(counting, FakePlatform::api(fake));
  // This watch has a platform of its own, so its refusal does not touch the others. Being created
  // between them, it has a neighbour still to be closed whether cleanup goes forwards or
  // backwards.
  PowerWatch second(counting, FakePlatform::api(stubborn));
  PowerWatch third(counting, FakePlatform::api(fake));
  stubborn->unregister_status = 6;
  PowerWatch::_cleanup();
  EXPECT_TRUE(first.closed());
  EXPECT_FALSE(second.closed());
  EXPECT_TRUE(third.closed());
  stubborn->unregister_status = 0;
  second.close();
}

// A watch that outlives a refused close no longer calls its gone owner.
TEST_F(PowerWatchTest, DestroyedWatchNeverCallsItsOwnerAgain) {
  {
    PowerWatch watch(counting, FakePlatform::api(fake));
    // Set before the scope ends, so the destructor's attempt to unregister is the one refused. The
    // routine stays in the fake and can still be called.
    fake->unregister_status = 6;
  }
  fake->notify(7);
  EXPECT_EQ(calls, 0);
  fake->unregister_status = 0;
  // The registration outlives the PowerWatch object; cleanup can still end it, which empties the
  // fake's map.
  PowerWatch::_cleanup();
  EXPECT_EQ(fake->routines.size(), 0u);
}

// The Linux watch on the two system clocks, fed by hand.
TEST_F(PowerWatchTest, ABootTimeJumpInvalidatesOnce) {
  double boottime = 1000;
  const double monotonic = 900;
  platform::SuspendWatch clocks(
      [&] {
        return platform::SuspendWatch::Readings{boottime, monotonic};
      },
      std::chrono::hours(1));
  PowerWatch watch(counting, clocks.api());
  clocks.poll();
  // The gap between the clocks grows from 100 to 103 seconds. On Linux boot time runs on during
  // suspend and monotonic time does not, so this looks like a sleep. The third poll sees 103 again
  // and must not report it twice.
  boottime += 3;
  clocks.poll();
  clocks.poll();
  EXPECT_EQ(calls, 1);
  watch.close();
  clocks.stop();
}

}  // namespace
}  // namespace zivora::contract
