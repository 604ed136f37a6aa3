#pragma once
// The live picture of one viewer grant as JPEG frames: one ffmpeg reads the
// table server's live stream with the grant's token and writes MJPEG to a
// pipe; a decoder thread cuts it into pictures and publishes the newest.
// Every page of the grant shares the one decoder. It starts at the first use
// and ends by itself: 3 s after its last client (unless warmed), when the
// grant lapses, or when ffmpeg ends. A stopped feed never starts again.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded_thread.h"
#include "platform/mutex.h"
#include "services/replay/replay_core/replay_core.h"

namespace zivora::replay {

class Responder;

// Largest unfinished picture the decoder keeps waiting for its end marker.
inline constexpr std::size_t kMaxPendingFrame = 4 * 1024 * 1024;

// Cuts a byte stream of JPEG pictures: feed() appends bytes and returns each
// complete picture (FF D8 … FF D9) found, bytes before its start dropped.
// Each byte is looked at a bounded number of times, however the stream is
// cut into reads.
class JpegCutter {
 public:
  template <class Publish>
  void feed(std::string_view bytes, Publish publish) {
    buffer_.append(bytes);
    std::size_t begin = 0;  // the bytes before it are cut off
    for (bool going = true; going;) {
      const std::size_t end = buffer_.find("\xFF\xD9", scanned_);
      if (end == std::string::npos) {
        // The last byte may be the FF of an end marker that the next read completes.
        scanned_ = std::max(begin, buffer_.empty() ? 0 : buffer_.size() - 1);
        break;
      }
      const std::string_view chunk = std::string_view(buffer_).substr(begin, end + 2 - begin);
      begin = scanned_ = end + 2;
      const std::size_t start = chunk.find("\xFF\xD8");
      if (start != std::string_view::npos) going = publish(std::string(chunk.substr(start)));
    }
    buffer_.erase(0, begin);
    scanned_ -= begin;
  }
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // no end marker begins in buffer_ before this
};

class LiveFrames : public std::enable_shared_from_this<LiveFrames> {
 public:
  // The decoder runs on a thread of `readers`, whose owner's end waits for
  // it: stop() first.
  LiveFrames(ReplayCore& replay, std::string token, BoundedThreads& readers);

  // Keeps the decoder running `seconds` from now without any client (0 ends
  // a warm period); whether a fresh picture exists now.
  bool warm(double seconds) EXCLUDES(mutex_);
  // Writes the whole multipart MJPEG answer until the feed or the client
  // ends.
  void serve(Responder& handler) EXCLUDES(mutex_);
  // One fresh picture (at most 3 s old), waiting up to 10 s for one;
  // InvalidValue "Sin imagen reciente de cámara" otherwise.
  std::shared_ptr<const std::string> snapshot() EXCLUDES(mutex_);
  bool stopped() const EXCLUDES(mutex_);
  // Ends the decoder within a second, for the end of its owner.
  void stop();

 private:
  void ensure_started() REQUIRES(mutex_);
  void read() EXCLUDES(mutex_);
  bool fresh() const REQUIRES(mutex_);
  void release_client() EXCLUDES(mutex_);

  ReplayCore& replay;
  const std::string token;
  BoundedThreads& readers_;
  std::atomic<bool> stopping_{false};

  mutable platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::shared_ptr<const std::string> frame_ GUARDED_BY(mutex_);
  std::int64_t version_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
  double frame_at_ GUARDED_BY(mutex_) = 0;
  int clients_ GUARDED_BY(mutex_) = 0;
  double idle_ GUARDED_BY(mutex_);
  bool starting_ GUARDED_BY(mutex_) = false;
  double warm_until_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zivora::replay
