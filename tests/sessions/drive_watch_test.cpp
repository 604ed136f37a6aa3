// Calls into a video drive within a patience: a drive that leaves one
// hanging is not answering, and is asked nothing more until it returns.
#include "table/store/drive_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

namespace zivora::testing {
namespace {
using namespace std::chrono_literals;

TEST(DriveWatchTest, ACallThatHangsLeavesItsDriveNotAnsweringUntilItReturns) {
  store::DriveWatch watch(300ms);
  const std::filesystem::path drive = "/media/unidad";
  const std::filesystem::path other = "/media/otra";
  EXPECT_EQ(watch.call<int>(drive, [] { return 7; }), 7);
  EXPECT_THROW(watch.call(drive, [] { throw std::runtime_error("E/S"); }), std::runtime_error);
  EXPECT_FALSE(watch.hung_since(drive));

  // What the call made after its caller gave up goes on its own thread.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto made = std::make_shared<int>(0);
  std::weak_ptr<int> left = made;
  EXPECT_THROW(watch.call<std::shared_ptr<int>>(drive,
                                                [release, calls, made = std::move(made)] {
                                                  ++*calls;
                                                  while (!*release)
                                                    std::this_thread::sleep_for(10ms);
                                                  return made;
                                                }),
               store::DriveNotAnswering);
  ASSERT_TRUE(watch.hung_since(drive));
  // Refused at once, without another call; another drive still answers.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_THROW(watch.call<int>(drive,
                               [calls] {
                                 ++*calls;
                                 return 1;
                               }),
               store::DriveNotAnswering);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 250ms);
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(watch.call<int>(other, [] { return 2; }), 2);

  *release = true;
  EXPECT_TRUE(eventually([&] { return !watch.hung_since(drive); }));
  EXPECT_TRUE(eventually([&] { return left.expired(); }));
  EXPECT_EQ(watch.call<int>(drive, [] { return 3; }), 3);
}

}  // namespace
}  // namespace zivora::testing
