// The camera setup pauses the capture while it holds the Store's lock;
// viewers and recording starts that reach the capture at the same time must
// neither deadlock with it nor find the capture left paused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "setup/setup_fixture.h"
#include "table/capture/capture.h"
#include "table/setup/desktop_setup.h"

namespace zivora::testing {
namespace {
using namespace std::chrono_literals;

TEST(CameraInspectionRaceTest, GuardedTestsViewersAndRecordingStartsNeverDeadlock) {
  SetupTable setup;
  sessions::Store& store = setup.store();
  std::atomic<bool> stop{false};
  std::atomic<int> tests{0}, viewers{0}, paused{0};

  auto tester = std::async(std::launch::async, [&] {
    while (!stop) {
      store.desktop_setup->test({{"type", "demo"}});
      ++tests;
    }
  });
  // A viewer reaches the capture with no lock of the Store's.
  auto viewer = std::async(std::launch::async, [&] {
    while (!stop) {
      try {
        const auto reader = store.capture->subscribe();
        std::this_thread::sleep_for(20ms);
        store.capture->unsubscribe(reader);
        ++viewers;
      } catch (const ApiError& refused) {
        // Only the pause may refuse it.
        EXPECT_EQ(refused.status(), 503);
        ++paused;
      }
    }
  });
  // A recording start holds the Store's lock while it reaches the capture.
  auto recording = std::async(std::launch::async, [&] {
    while (!stop) {
      store.serialized([&] {
        try {
          store.capture->unsubscribe(store.capture->subscribe());
        } catch (const ApiError&) {
        }
      });
    }
  });

  std::this_thread::sleep_for(3s);
  stop = true;
  // Generous bounds: a deadlock never ends, a loaded machine ends late.
  EXPECT_EQ(tester.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(viewer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(recording.wait_for(60s), std::future_status::ready);
  EXPECT_GT(tests.load(), 0);
  EXPECT_GT(viewers.load() + paused.load(), 0);
  EXPECT_FALSE(store.capture->figures().reconfiguring);
}

}  // namespace
}  // namespace zivora::testing
