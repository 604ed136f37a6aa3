// The camera setup pauses the capture while it inspects the camera; viewers
// and recording starts that reach the capture at the same time must neither
// deadlock with it nor find the capture left paused, and no start waits
// for the inspection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "setup/setup_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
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

// A camera test that takes its time (an IP camera slow to answer its
// probe) holds no lock that a start needs: a start meanwhile is refused at
// once, saying why, rather than waiting for the probe and then recording
// from a camera the setup still has to itself; once the test has ended, a
// start goes ahead.
TEST(CameraInspectionRaceTest, AStartWhileTheCameraIsInspectedIsRefusedAtOnce) {
  TempDir scripts;
  const std::filesystem::path slow = scripts / "ffmpeg-lento.sh";
  write_file(slow, "#!/bin/sh\nsleep 4\nexit 1\n");
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  SetupTable setup(json::Value{{"ffmpeg", slow.string()}});
  sessions::Store& store = setup.store();
  auto tested = std::async(std::launch::async, [&] {
    try {
      store.desktop_setup->test({{"type", "ip"}, {"source", "rtsp://192.168.77.20/stream"}});
    } catch (const ApiError&) {
      // The stand-in camera never answers its probe.
    }
  });
  ASSERT_TRUE(eventually([&] { return store.capture->figures().reconfiguring; }));
  const json::Value body = {{"externalInstallationId", "instalacion-1"},
                            {"branchId", "sucursal-1"},
                            {"pointId", "mesa-01"},
                            {"accountId", "cuenta-1"},
                            {"occupancyId", "durante-la-prueba"}};
  try {
    store.start("mesa-01", body, "durante-la-prueba");
    ADD_FAILURE() << "a start while the camera is inspected";
  } catch (const ApiError& refused) {
    EXPECT_EQ(refused.status(), 409);
    EXPECT_EQ(refused.message(), capture::kCameraInUse);
  }
  EXPECT_TRUE(store.capture->figures().reconfiguring) << "the start waited for the probe";
  ASSERT_EQ(tested.wait_for(60s), std::future_status::ready);
  // Not refused, whatever its recorder finds in this fixture.
  EXPECT_NO_THROW(store.start("mesa-01", body, "despues-de-la-prueba"));
}

}  // namespace
}  // namespace zivora::testing
