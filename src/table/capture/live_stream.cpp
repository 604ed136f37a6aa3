// The live stream as an HTTP answer, and the rules that end the camera
// process: nobody reading, a silent camera, shutdown.
#include "common/api_error.h"
#include "table/capture/camera_process.h"
#include "table/capture/capture.h"
#include "table/store/store_core.h"

namespace zivora::capture {
namespace {

using std::chrono::milliseconds;

// How often a running stream asks again whether its reader may still read,
// and how long one wait for the next block lasts.
constexpr milliseconds kCheckPeriod{500};
// A viewer that takes no data for this long is let go.
constexpr milliseconds kSendTimeout{3000};
// The longest wait for the reader thread at shutdown.
constexpr milliseconds kCloseWait{5000};
constexpr milliseconds kGracefulEnd{2000};
// The most bytes written at once: small enough for a viewer that reads
// steadily to take within the send timeout.
constexpr std::size_t kMostPerWrite = 64 * 1024;

// Runs unsubscribe however serve ends.
class Subscription {
 public:
  Subscription(Capture& capture, Capture::Reader client)
      : capture_(capture), client_(std::move(client)) {}
  ~Subscription() { capture_.unsubscribe(client_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  Capture& capture_;
  Capture::Reader client_;
};

}  // namespace

void Capture::serve(LiveResponder& responder, std::string_view method, const StillValid& valid) {
  if (method == "HEAD") {
    responder.raw(200, {}, "video/mp2t", method);
    return;
  }
  const StillValid allowed = valid ? valid : [] { return true; };
  const Reader client = subscribe();
  const Subscription subscription(*this, client);

  const auto first = client->take(limits_.no_video);
  if (!first) throw ApiError(503, "La cámara no está enviando video");
  if (!*first) throw ApiError(503, "No se pudo abrir la cámara");

  const http::Headers head{{"Content-Type", "video/mp2t"},
                           {"Cache-Control", "no-store"},
                           {"Referrer-Policy", "no-referrer"},
                           {"Connection", "close"}};
  if (!responder.start_stream(200, head, kSendTimeout)) return;

  // A stopping server ends the stream by closing the camera process, whose
  // last blocks still reach every reader: a recording being closed then ends
  // on the camera's last whole frame instead of one cut off mid-stream.
  Block block = *first;
  Clock::time_point checked{};
  std::string batch;
  while (block) {
    if (Clock::now() - checked >= kCheckPeriod) {
      if (!allowed()) return;
      checked = Clock::now();
    }
    // The blocks already queued behind this one go with it in one write: a
    // send per block would cost the server more than the copy does.
    batch.assign(*block);
    while (batch.size() + Capture::kBlockSize <= kMostPerWrite) {
      auto next = client->take(milliseconds(0));
      if (!next) break;
      block = std::move(*next);
      if (!block) break;
      batch += *block;
    }
    if (!responder.write_stream(batch)) return;
    if (!block) return;
    const auto waiting = Clock::now();
    while (true) {
      if (auto next = client->take(kCheckPeriod)) {
        block = std::move(*next);
        break;
      }
      if (!allowed() || Clock::now() - waiting >= limits_.no_video) return;
    }
  }
}

void Capture::tick() {
  platform::LockGuard guard(lock_);
  if (!proc_) return;
  const auto at = now();
  if (clients_.empty() && at - idle_since_ > limits_.idle) {
    proc_->control(lock_).kill();
  } else if (at - last_frame_ > limits_.silence) {
    proc_->control(lock_).kill();
  }
}

void Capture::close() {
  std::shared_future<void> reading;
  {
    platform::LockGuard guard(lock_);
    // Asked to end first, the camera process writes out the frame it is on,
    // so the recordings still reading end on whole frames; one that does not
    // end in time is killed.
    if (proc_ && proc_->control(lock_).running()) proc_->control(lock_).terminate();
    reading = worker_;
  }
  // The reader thread takes the lock to finish the readers, so it is waited
  // for only after the lock is released.
  if (!reading.valid()) return;
  if (reading.wait_for(kGracefulEnd) == std::future_status::ready) return;
  {
    platform::LockGuard guard(lock_);
    if (proc_ && proc_->control(lock_).running()) proc_->control(lock_).kill();
  }
  reading.wait_for(kCloseWait);
}

}  // namespace zivora::capture
