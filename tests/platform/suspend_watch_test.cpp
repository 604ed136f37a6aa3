/*
 * Runs SuspendWatch on clock readings set by hand, so that hours awake or asleep pass at once. One
 * test steps the watch through poll(), another leaves the polling to the watch's own thread, and
 * the last reads the real system clocks. A suspension shows as boot time gaining on monotonic
 * time.
 */
#include "platform/suspend_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zivora::platform {
namespace {

// Clock readings set by the test, read by the watch's thread.
struct HandClocks {
  std::mutex mutex;
  // The clocks start 1000 apart, so a gap that was there from the start must not count as a
  // suspension.
  SuspendWatch::Readings now{5000, 4000};

  // The returned function keeps `this`, so the clocks have to outlive the watch; each test
  // declares them first.
  SuspendWatch::Read reader() {
    return [this] {
      std::lock_guard lock(mutex);
      return now;
    };
  }
  // Both clocks run on by `awake`; boot time also counts `asleep`.
  void pass(double awake, double asleep = 0) {
    std::lock_guard lock(mutex);
    now.monotonic += awake;
    now.boottime += awake + asleep;
  }
};

TEST(SuspendWatchTest, OnlyTimeSpentSuspendedSendsAResumeNotice) {
  HandClocks clocks;
  // An hour between the thread's own polls leaves the steps below to poll(), and `events` has no
  // lock.
  SuspendWatch watch(clocks.reader(), std::chrono::hours(1));
  std::vector<std::uint32_t> events;
  std::uint64_t handle = 0;
  const SuspendApi api = watch.api();
  ASSERT_EQ(api.register_notification(
                [&](std::uint32_t event) {
                  events.push_back(event);
                  return 0u;
                },
                handle),
            0u);
  EXPECT_NE(handle, 0u);
  struct Step {
    double awake;
    double asleep;
    std::size_t events_after;
  };
  // 0.4 seconds asleep sends nothing and 0.6 does, however long the time awake. The step of zeros
  // shows that a resume is told once, and a whole day asleep still adds one notice.
  for (const Step& step : {Step{1, 0, 0}, Step{3600, 0, 0}, Step{1, 0.4, 0}, Step{1, 0.6, 1},
                           Step{0, 0, 1}, Step{1, 86400, 2}}) {
    clocks.pass(step.awake, step.asleep);
    watch.poll();
    EXPECT_EQ(events.size(), step.events_after) << step.awake << " " << step.asleep;
  }
  EXPECT_EQ(events, (std::vector<std::uint32_t>{kResumedByUser, kResumedByUser}));

  EXPECT_EQ(api.unregister_notification(handle), 0u);
  EXPECT_NE(api.unregister_notification(handle), 0u);
  clocks.pass(1, 10);
  watch.poll();
  EXPECT_EQ(events.size(), 2u);
}

TEST(SuspendWatchTest, ItsThreadNoticesAResumeAndStopsWhenAsked) {
  HandClocks clocks;
  SuspendWatch watch(clocks.reader(), std::chrono::milliseconds(5));
  std::mutex mutex;
  std::condition_variable noticed;
  int notices = 0;
  std::uint64_t handle = 0;
  ASSERT_EQ(watch.api().register_notification(
                [&](std::uint32_t) {
                  std::lock_guard lock(mutex);
                  ++notices;
                  noticed.notify_all();
                  return 0u;
                },
                handle),
            0u);
  clocks.pass(0, 30);
  {
    std::unique_lock lock(mutex);
    // The predicate also covers a notice that came before this wait began.
    EXPECT_TRUE(noticed.wait_for(lock, std::chrono::seconds(30), [&] { return notices > 0; }));
  }
  watch.stop();
  const int after_stop = notices;
  clocks.pass(0, 30);
  // Ten intervals of 5 ms, time enough for a thread still running to notice the second sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(notices, after_stop);
  EXPECT_EQ(after_stop, 1);
}

TEST(SuspendWatchTest, BootTimeNeverRunsBehindMonotonicTime) {
  const SuspendWatch::Readings readings = SuspendWatch::read_system_clocks();
  EXPECT_GT(readings.monotonic, 0);
  // Half a second allows for the two clocks not being read at the same instant.
  EXPECT_GE(readings.boottime, readings.monotonic - 0.5);
}

}  // namespace
}  // namespace zivora::platform
