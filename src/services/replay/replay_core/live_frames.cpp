/*
 * Shares one ffmpeg decoder among the viewers of a live feed. The reader thread cuts ffmpeg's
 * output into JPEG pictures and publishes the newest under the mutex; streaming viewers and
 * snapshot callers wait on the condition variable for it. Viewers are counted, and the reader ends
 * the feed once nobody has watched for a while and no warm period is running. Whatever ends the
 * feed, stopped_ is set and the waiters are woken.
 */
#include "services/replay/replay_core/live_frames.h"

#include <array>
#include <chrono>

#include "common/problem_log.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "services/replay/replay_core/replay_error.h"
#include "services/replay/replay_core/responder.h"

namespace zivora::replay {
namespace {

constexpr double kFreshSeconds = 3;
constexpr double kIdleSeconds = 3;
constexpr auto kServeWait = std::chrono::seconds(12);
constexpr auto kSnapshotWait = std::chrono::seconds(10);
constexpr auto kClientWriteLimit = std::chrono::seconds(3);
constexpr const char* kNoPicture = "Sin imagen reciente de cámara";

// Content-Length lets the client find the end of each picture without searching the JPEG bytes for
// the boundary, whose name must match the one in serve()'s Content-Type.
std::string part_of(const std::string& picture) {
  return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
         std::to_string(picture.size()) + "\r\n\r\n" + picture + "\r\n";
}

}  // namespace

// The idle time counts from construction, so a feed that has had no viewer yet isn't idle at its
// first picture.
LiveFrames::LiveFrames(ReplayCore& replay, std::string token, BoundedThreads& readers)
    : replay(replay), token(std::move(token)), readers_(readers), idle_(monotonic_now()) {}

// Only raises a flag and does not wait; read() sees it when its current read returns, which takes
// about a second at most when ffmpeg is silent.
void LiveFrames::stop() { stopping_ = true; }

bool LiveFrames::stopped() const {
  platform::LockGuard guard(mutex_);
  return stopped_;
}

// The caller must hold mutex_. A stopped feed is never fresh, even if its last picture is recent.
bool LiveFrames::fresh() const {
  return frame_ && !stopped_ && monotonic_now() - frame_at_ <= kFreshSeconds;
}

// The caller must hold mutex_, so that two viewers arriving together start one reader.
void LiveFrames::ensure_started() {
  if (starting_) return;
  starting_ = true;
  try {
    // The thread holds its own shared pointer, which keeps this object alive until read() returns.
    readers_.start([self = shared_from_this()] { self->read(); });
  } catch (...) {
    // No decoder will ever run for this feed: say so to every waiter.
    log_current_exception("imágenes en vivo");
    stopped_ = true;
    changed_.notify_all();
  }
}

// Keeps the decoder running without a viewer for the given time, and 0 withdraws that. It doesn't
// wait for a picture: false can simply mean that the decoder has just started.
bool LiveFrames::warm(double seconds) {
  platform::LockGuard guard(mutex_);
  warm_until_ = seconds != 0 ? monotonic_now() + seconds : 0;
  if (seconds != 0) ensure_started();
  return fresh();
}

void LiveFrames::read() {
  std::optional<platform::Process> ffmpeg;
  try {
    // Little probing, both of the stream and of the list around it: the
    // first picture is wanted at once.
    const std::vector<std::pair<std::string, std::string>> probing{{"probesize", "32768"},
                                                                   {"analyzeduration", "500000"}};
    // In microseconds, so ffmpeg gives up after 10 seconds without data.
    std::vector<std::pair<std::string, std::string>> options{{"rw_timeout", "10000000"}};
    options.insert(options.end(), probing.begin(), probing.end());
    const PrivateFfmpegInput input = live_stream_input(replay.config, token, options);
    std::vector<std::string> argv{ffmpeg_program(replay.config), "-hide_banner", "-loglevel",
                                  "error"};
    for (const auto& [name, value] : probing) argv.insert(argv.end(), {"-" + name, value});
    argv.insert(argv.end(), input.arguments.begin(), input.arguments.end());
    argv.insert(argv.end(), {"-an", "-vf", "fps=10,scale=1280:720", "-q:v", "5", "-f", "image2pipe",
                             "-vcodec", "mjpeg", "pipe:1"});
    ffmpeg = platform::Process::spawn(argv, {.in = platform::Redirect::null(),
                                             .out = platform::Redirect::pipe(),
                                             .err = platform::Redirect::null(),
                                             .private_input = input.list});
    JpegCutter cutter;
    std::array<char, 4096> block;
    bool ending = false;
    while (!ending && !stopping_) {
      // The one-second limit lets the loop look at stopping_ again while ffmpeg sends nothing.
      const auto count = ffmpeg->read_stdout(block, std::chrono::seconds(1));
      if (!count) continue;  // nothing yet; ffmpeg's own -rw_timeout bounds the silence
      if (*count == 0) break;
      cutter.feed(std::string_view(block.data(), *count), [&](std::string picture) {
        {
          platform::LockGuard guard(mutex_);
          // Each picture is a new string and is never changed afterwards, so a viewer can go on
          // writing the previous one without holding the mutex.
          frame_ = std::make_shared<const std::string>(std::move(picture));
          ++version_;
          frame_at_ = monotonic_now();
          changed_.notify_all();
          const double now = monotonic_now();
          // If the last viewer left at 100 and no warm period is set, a picture at 103.5 ends the
          // feed. With warm(10) called at 101, it runs on until after 111. The test is made only
          // when a picture arrives.
          if (clients_ == 0 && now - idle_ > kIdleSeconds && now > warm_until_) {
            ending = true;
            return false;
          }
        }
        try {
          // Checked for each picture and outside mutex_, so viewers aren't held up by the check.
          replay.auth(token);
        } catch (const ReplayError&) {
          // The grant lapsed or was revoked: the feed ends for everyone.
          ending = true;
          return false;
        }
        return true;
      });
      // Bounds the memory used when the output never completes a picture.
      if (!ending && cutter.pending() > kMaxPendingFrame) break;  // "Frame demasiado grande"
    }
  } catch (...) {
    // ffmpeg missing or unstartable, or a failed read: the feed stops, and
    // the next viewer starts it again.
    log_current_exception("imágenes en vivo");
  }
  // The loop can end while ffmpeg is still running, so it is killed before the wait that collects
  // it.
  if (ffmpeg && ffmpeg->running()) ffmpeg->kill();
  if (ffmpeg) ffmpeg->wait_for(std::chrono::seconds(10));
  platform::LockGuard guard(mutex_);
  // Set only after the wait for ffmpeg, and under the mutex so that no waiter misses the change.
  stopped_ = true;
  changed_.notify_all();
}

void LiveFrames::release_client() {
  platform::LockGuard guard(mutex_);
  --clients_;
  // The idle time runs from the latest departure, which leaves a viewer who reconnects a few
  // seconds to find the decoder still running.
  idle_ = monotonic_now();
}

// Runs on the request's thread until the viewer leaves, the grant lapses or the feed stops. The
// viewer is counted before the reader is started, so the feed can't look idle meanwhile.
void LiveFrames::serve(Responder& handler) {
  {
    platform::LockGuard guard(mutex_);
    ++clients_;
    ensure_started();
  }
  try {
    // A client that stops reading would otherwise hold this thread and keep the feed counted as
    // watched.
    handler.response.set_write_timeout(kClientWriteLimit);
    handler.start(200, {{"Content-Type", "multipart/x-mixed-replace; boundary=frame"},
                        {"Cache-Control", "no-store"},
                        {"Referrer-Policy", "no-referrer"},
                        {"Connection", "close"}});
    std::int64_t sent = -1;
    for (;;) {
      std::shared_ptr<const std::string> picture;
      {
        platform::UniqueLock guard(mutex_);
        changed_.wait_for(guard, kServeWait, [&]() REQUIRES(mutex_) {
          return stopped_ || (frame_ && version_ != sent);
        });
        // A wait that times out ends the stream only if there has been no picture at all;
        // otherwise the last one is sent again.
        if (stopped_ || !frame_) break;
        picture = frame_;
        // Slow viewers skip pictures: one that sent version 4 and returns when version 7 is
        // current sends 7 next.
        sent = version_;
      }
      replay.auth(token);
      if (!handler.response.write(part_of(*picture))) break;
    }
  } catch (...) {
    // The client left, stalled or lost its grant: the stream just ends.
  }
  release_client();
}

// Counts as a viewer while it waits, which also keeps the decoder from going idle. A fresh picture
// is returned at once; otherwise it waits up to 10 seconds.
std::shared_ptr<const std::string> LiveFrames::snapshot() {
  platform::UniqueLock guard(mutex_);
  ++clients_;
  ensure_started();
  changed_.wait_for(guard, kSnapshotWait, [&]() REQUIRES(mutex_) { return stopped_ || fresh(); });
  // Evaluated again because the wait also ends on a stop or a timeout. The throw comes after the
  // count is lowered, as a viewer left counted would keep the feed running.
  const bool usable = fresh();
  std::shared_ptr<const std::string> picture = frame_;
  --clients_;
  idle_ = monotonic_now();
  if (!usable) throw InvalidValue(kNoPicture);
  return picture;
}

}  // namespace zivora::replay
