#pragma once
// The queue of one reader of the live stream: blocks of the camera's MPEG-TS
// output, shared by every reader without copying, and finally the end marker.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/mutex.h"

namespace zivora::capture {

// A block of 1 to 1316 bytes, or nullptr for the end marker: the last entry
// a reader ever receives.
using Block = std::shared_ptr<const std::string>;

class ReaderQueue {
 public:
  // Entries held before the reader counts as fallen behind.
  static constexpr std::size_t kCapacity = 2048;

  // Adds the entries, in order, without waiting; false, adding none, when
  // they do not all fit.
  bool put(std::span<const Block> entries) EXCLUDES(mutex_);
  // The next entry, waiting at most `wait`; nothing when none came.
  std::optional<Block> take(std::chrono::milliseconds wait) EXCLUDES(mutex_);
  // Discards every entry and leaves the end marker as the only one: the
  // reader fell behind and loses its place.
  void finish() EXCLUDES(mutex_);
  // Puts the end marker after the entries still waiting, beyond the
  // capacity if need be: the stream ended, and a reader still gets every
  // block the camera wrote, so a recording's last part ends on whole frames.
  void finish_after_pending() EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  platform::ConditionVariable arrived_;
  std::deque<Block> entries_ GUARDED_BY(mutex_);
};

}  // namespace zivora::capture
