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
#include <future>
#include <thread>
#include <utility>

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

}  // namespace zivora
