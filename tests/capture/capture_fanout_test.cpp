// The fan-out and the stop rules, with stand-in camera programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "capture/capture_fixture.h"
#include "capture/transport_packets.h"
#include "common/api_error.h"
#include "support/eventually.h"
#include "support/ts_source.h"
#include "support/update_pending.h"
#include "table/capture/capture.h"

namespace zivora::testing {
namespace {

using namespace std::chrono_literals;
using capture::Capture;
using capture::Clock;

class CaptureFanoutTest : public ::testing::Test {
 protected:
  Capture& capture_with(Camera kind, sessions::StoreOptions options = quick_capture()) {
    json::Value config = table_config(temp.path());
    config["ffmpeg"] = write_camera(temp.path(), kind).string();
    store = std::make_unique<sessions::Store>(config, std::move(options));
    return *store->capture;
  }

  int camera_pid() { return store->capture->figures().pid; }
  bool registered(const Capture::Reader& reader) { return store->capture->registered(reader); }

  TempDir temp;
  std::unique_ptr<sessions::Store> store;
};

void expect_refusal(Capture& capture, int status, const std::string& message) {
  try {
    capture.subscribe();
    ADD_FAILURE() << "admitted";
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), status);
    EXPECT_EQ(error.message(), message);
  }
}

TEST_F(CaptureFanoutTest, BlocksAreAtMostSevenWholePacketsHoweverTheCameraWrites) {
  struct Case {
    const char* name;
    Camera camera;
  };
  for (const Case& c : {Case{"a packet in two writes", Camera::TearsPackets},
                        Case{"4 MB in one write", Camera::Floods}}) {
    Capture& capture = capture_with(c.camera);
    const Capture::Reader reader = capture.subscribe();
    for (int i = 0; i < 60; ++i) {
      const auto block = reader->take(10s);
      ASSERT_TRUE(block && *block) << c.name;
      const std::string& bytes = **block;
      ASSERT_EQ(bytes.size() % Capture::kPacketSize, 0u) << c.name << ": " << bytes.size();
      ASSERT_LE(bytes.size(), Capture::kBlockSize) << c.name;
      for (std::size_t at = 0; at < bytes.size(); at += Capture::kPacketSize)
        EXPECT_EQ(bytes[at], 'G') << c.name << ": " << at;
    }
    capture.unsubscribe(reader);
    store.reset();
  }
}

TEST_F(CaptureFanoutTest, ReadersBeginAtTheLatestKeyframeWithTheTablesInFront) {
  Capture& capture = capture_with(Camera::Gops);
  const Capture::Reader first = capture.subscribe();
  // Registered before the camera wrote anything, it skips the blocks before
  // the first keyframe.
  std::vector<capture::Block> seen{*first->take(10s)};
  ASSERT_TRUE(seen.back());
  EXPECT_EQ(letters_of(*seen.back()), "AMKVVVV");
  while (seen.size() < 3) {
    const auto block = first->take(10s);
    ASSERT_TRUE(block && *block);
    seen.push_back(*block);
  }

  // One that joins mid-way gets the blocks from the latest keyframe on,
  // the very ones the first reader got, then the stream.
  const Capture::Reader joining = capture.subscribe();
  const auto begun = joining->take(10s);
  ASSERT_TRUE(begun && *begun);
  EXPECT_EQ(letters_of(**begun), "AMKVVVV");
  const auto same = [&](const capture::Block& block) {
    return std::find(seen.begin(), seen.end(), block);
  };
  while (same(*begun) == seen.end()) {
    const auto block = first->take(10s);
    ASSERT_TRUE(block && *block);
    seen.push_back(*block);
  }
  for (auto at = same(*begun) + 1; at != seen.end(); ++at) {
    const auto block = joining->take(10s);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, *at);
  }
}

TEST_F(CaptureFanoutTest, OneProcessServesEveryReaderAndTheNinthIsRefusedFirst) {
  Capture& capture = capture_with(Camera::Streams);
  std::vector<Capture::Reader> readers;
  readers.push_back(capture.subscribe());
  const int pid = camera_pid();
  ASSERT_GT(pid, 0);
  for (int i = 1; i < 8; ++i) readers.push_back(capture.subscribe());
  EXPECT_EQ(camera_pid(), pid);
  for (const auto& reader : readers) {
    const auto block = reader->take(10s);
    ASSERT_TRUE(block && *block);
    EXPECT_EQ((*block)->size(), 1316u);
  }

  // The reader limit wins over the other refusals.
  capture.set_reconfiguring(true);
  set_update_pending(*store, true);
  expect_refusal(capture, 429, "Demasiadas conexiones de video");
  capture.unsubscribe(readers.back());
  readers.pop_back();

  struct Case {
    bool reconfiguring;
    bool update_pending;
    std::string message;
  };
  for (const Case& c :
       {Case{true, true, "Actualizando la cámara; vuelve a conectar en unos segundos"},
        Case{false, true, "Actualización en curso"}}) {
    capture.set_reconfiguring(c.reconfiguring);
    set_update_pending(*store, c.update_pending);
    expect_refusal(capture, 503, c.message);
  }
  // Readers already registered go on receiving while an update is pending.
  EXPECT_TRUE(eventually([&] { return readers.front()->size() > 3; }));
  set_update_pending(*store, false);
  readers.push_back(capture.subscribe());
  capture.unsubscribe(readers.back());
  // Last: the flag also ends the Store's monitor.
  store->stopping = true;
  expect_refusal(capture, 503, "Servidor deteniéndose");
}

TEST_F(CaptureFanoutTest, ReaderThatFallsBehindIsDroppedWithOnlyTheEndMarker) {
  Capture& capture = capture_with(Camera::Floods);
  const Capture::Reader slow = capture.subscribe();
  ASSERT_TRUE(eventually([&] { return !registered(slow); }));
  const auto entry = slow->take(0ms);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, nullptr);
  EXPECT_FALSE(slow->take(0ms));
  // The camera goes on for the others.
  EXPECT_GT(camera_pid(), 0);
  const Capture::Reader next = capture.subscribe();
  EXPECT_TRUE(registered(next));
  capture.unsubscribe(next);
}

TEST_F(CaptureFanoutTest, EndOfTheCameraOutputEndsEveryReaderAfterWhatItHadNotTaken) {
  Capture& capture = capture_with(Camera::OneBlockExits);
  // Both are registered before the camera writes its block.
  const Capture::Reader first = capture.subscribe();
  const Capture::Reader second = capture.subscribe();
  write_file(temp.path() / "camera-go", "");
  const auto block = first->take(10s);
  ASSERT_TRUE(block && *block);
  ASSERT_TRUE(eventually([&] { return camera_pid() == -1; }));
  // A reader that had not taken the last block yet still gets it, so a
  // recording ends on what the camera wrote and not on a cut frame.
  const auto pending = second->take(0s);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(**pending, **block);
  for (const auto& reader : {first, second}) {
    const auto entry = reader->take(0s);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, nullptr);
    EXPECT_FALSE(reader->take(0s));
  }
  const Capture::Figures figures = capture.figures();
  EXPECT_EQ(figures.readers, 0u);
  EXPECT_TRUE(figures.failed);
}

TEST_F(CaptureFanoutTest, FailedStartRegistersNothing) {
  json::Value config = table_config(temp.path());
  config["ffmpeg"] = (temp.path() / "no-such-ffmpeg").string();
  store = std::make_unique<sessions::Store>(config, quick_capture());
  Capture& capture = *store->capture;
  EXPECT_ANY_THROW(capture.subscribe());
  const Capture::Figures figures = capture.figures();
  EXPECT_EQ(figures.readers, 0u);
  EXPECT_FALSE(figures.holds_process);
  EXPECT_FALSE(figures.reading);
  EXPECT_FALSE(figures.failed);
}

TEST_F(CaptureFanoutTest, CameraErrorsReachTheLogWithoutPasswords) {
  Capture& capture = capture_with(Camera::FailsWithAddress);
  const Capture::Reader reader = capture.subscribe();
  const auto entry = reader->take(10s);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, nullptr);
  ASSERT_TRUE(eventually([&] { return camera_pid() == -1; }));
  const std::string log = read_file(store->data / "capture.log");
  EXPECT_NE(log.find("rtsp://***@192.168.1.64:554/stream: Connection refused\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("rtsps://***@cam/x"), std::string::npos) << log;
  EXPECT_EQ(log.find("secreto"), std::string::npos) << log;
}

// The clock of the stop rules, moved only by the test, so that no rule
// depends on how fast the machine runs the test.
class ManualClock {
 public:
  Clock::time_point now() const {
    std::lock_guard guard(mutex_);
    return at_;
  }
  void advance(Clock::duration by) {
    std::lock_guard guard(mutex_);
    at_ += by;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point at_ = Clock::now();  // guarded by mutex_
};

TEST_F(CaptureFanoutTest, IdleStopEndsTheProcessOnlyAfterTheLastReaderLeft) {
  const auto clock = std::make_shared<ManualClock>();
  sessions::StoreOptions options = quick_capture(1500ms);
  options.capture_limits.clock = [clock] { return clock->now(); };
  Capture& capture = capture_with(Camera::Streams, std::move(options));
  const Capture::Reader first = capture.subscribe();
  const int pid = camera_pid();
  // Blocks read while nobody is registered are dropped, yet count as frames.
  capture.unsubscribe(first);
  const Clock::time_point seen = capture.figures().last_frame;
  clock->advance(1ms);
  EXPECT_TRUE(eventually([&] { return capture.figures().last_frame > seen; }));
  // Back before the idle stop: the same process goes on, however long it
  // is read.
  const Capture::Reader second = capture.subscribe();
  EXPECT_EQ(camera_pid(), pid);
  clock->advance(10s);
  capture.tick();
  EXPECT_EQ(camera_pid(), pid);
  EXPECT_TRUE(alive(pid));
  // Idle for exactly the limit is not yet longer than it.
  capture.unsubscribe(second);
  clock->advance(1500ms);
  capture.tick();
  EXPECT_TRUE(alive(pid));
  clock->advance(1ms);
  capture.tick();
  EXPECT_TRUE(eventually([&] { return camera_pid() == -1 && !alive(pid); }));
}

TEST_F(CaptureFanoutTest, SilenceStopKillsACameraThatSendsNothingEvenWithReaders) {
  Capture& capture = capture_with(Camera::Silent, quick_capture(300ms, 1s));
  const Capture::Reader reader = capture.subscribe();
  const int pid = camera_pid();
  const auto entry = reader->take(15s);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, nullptr);
  EXPECT_TRUE(eventually([&] { return camera_pid() == -1 && !alive(pid); }));
  capture.unsubscribe(reader);
}

TEST_F(CaptureFanoutTest, CloseKillsTheProcessAndWaitsForItsThread) {
  Capture& capture = capture_with(Camera::Streams);
  capture.close();  // nothing runs: nothing to do
  const Capture::Reader reader = capture.subscribe();
  const int pid = camera_pid();
  capture.close();
  EXPECT_FALSE(capture.figures().reading);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(camera_pid(), -1);
  // Chunks the camera sent before the close may still be queued ahead of
  // the end.
  auto entry = reader->take(1s);
  while (entry && *entry != nullptr) entry = reader->take(1s);
  ASSERT_TRUE(entry) << "the reader never saw the end";
  EXPECT_EQ(*entry, nullptr);
}

}  // namespace
}  // namespace zivora::testing
