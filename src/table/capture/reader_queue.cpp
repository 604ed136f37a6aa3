#include "table/capture/reader_queue.h"

namespace zivora::capture {

bool ReaderQueue::put(std::span<const Block> entries) {
  if (entries.empty()) return true;
  {
    platform::LockGuard guard(mutex_);
    if (entries_.size() + entries.size() > kCapacity) return false;
    entries_.insert(entries_.end(), entries.begin(), entries.end());
  }
  arrived_.notify_one();
  return true;
}

std::optional<Block> ReaderQueue::take(std::chrono::milliseconds wait) {
  platform::UniqueLock guard(mutex_);
  if (!arrived_.wait_for(guard, wait, [this]() REQUIRES(mutex_) { return !entries_.empty(); })) return std::nullopt;
  Block entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

void ReaderQueue::finish() {
  {
    platform::LockGuard guard(mutex_);
    entries_.clear();
    entries_.push_back(nullptr);
  }
  arrived_.notify_one();
}

void ReaderQueue::finish_after_pending() {
  {
    platform::LockGuard guard(mutex_);
    entries_.push_back(nullptr);
  }
  arrived_.notify_one();
}

std::size_t ReaderQueue::size() const {
  platform::LockGuard guard(mutex_);
  return entries_.size();
}

}  // namespace zivora::capture
