#pragma once
// A thread whose end can be awaited for a bounded time: a shutdown that
// must not hang on work stuck in a slow call waits this long for it and
// goes on without it.
//
// The body may use its owner: the BoundedThread's own end (its owner's end,
// or a new thread taking its place) waits for the body to return, however
// long that takes, so nothing the body touches is freed under it. An owner
// declares it after every member the body uses, so that it goes first.
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora {

class BoundedThread {
 public:
  BoundedThread() = default;
  // Runs `body` on a new thread.
  template <class Body>
  explicit BoundedThread(Body body) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::thread([body = std::move(body), ended = std::move(ended)]() mutable {
      body();
      ended.set_value();
    });
  }
  BoundedThread(BoundedThread&&) noexcept = default;
  BoundedThread& operator=(BoundedThread&& other) noexcept {
    join();
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
    return *this;
  }
  ~BoundedThread() { join(); }

  bool joinable() const { return thread_.joinable(); }

  // Waits up to `wait` for the body to return, then joins the thread. True
  // once it has ended, or when none ran; a thread still running stays
  // joinable, so a later call may wait for it again.
  bool join_within(std::chrono::milliseconds wait) {
    if (!thread_.joinable()) return true;
    if (ended_.wait_for(wait) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::future<void> ended_;
};

// Threads started one at a time for work that ends on its own (a
// conversion, a preparation), none joined singly. As with BoundedThread, the
// group's end (its owner's) waits for every body still running, so the
// bodies may use their owner, which declares the group after every member
// they use; a body that needs long to end must be told to (a stopping flag)
// before that.
class BoundedThreads {
 public:
  BoundedThreads() = default;
  BoundedThreads(const BoundedThreads&) = delete;
  BoundedThreads& operator=(const BoundedThreads&) = delete;
  ~BoundedThreads() { wait(std::nullopt); }

  // Runs `body` on a new thread; std::system_error when none can start.
  template <class Body>
  void start(Body body) {
    {
      platform::LockGuard guard(tally_->mutex);
      ++tally_->running;
    }
    try {
      // Nothing joins the thread: past its body it touches only the tally,
      // which it holds.
      std::thread([tally = tally_, body = std::move(body)]() mutable {
        {
          Body run = std::move(body);
          run();
        }
        platform::LockGuard guard(tally->mutex);
        if (--tally->running == 0) tally->ended.notify_all();
      }).detach();
    } catch (...) {
      platform::LockGuard guard(tally_->mutex);
      --tally_->running;
      throw;
    }
  }

  // Waits up to `wait` for every body to return; true once none runs.
  bool join_within(std::chrono::milliseconds wait) { return this->wait(wait); }

 private:
  struct Tally {
    platform::Mutex mutex;
    platform::ConditionVariable ended;
    std::size_t running GUARDED_BY(mutex) = 0;
  };

  bool wait(std::optional<std::chrono::milliseconds> limit) {
    platform::UniqueLock guard(tally_->mutex);
    const auto none = [this]() REQUIRES(tally_->mutex) { return tally_->running == 0; };
    if (!limit) {
      tally_->ended.wait(guard, none);
      return true;
    }
    return tally_->ended.wait_for(guard, *limit, none);
  }

  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
};

}  // namespace zivora
