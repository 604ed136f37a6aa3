#include "common/http_answer_threads.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/allocator.h"

namespace zivora::http {
namespace {

// A thread that has answered a request waits this long for the next one,
// and at most this many wait at once; the others end. Under load the next
// request comes far sooner; after a burst the server is soon back to its
// own threads.
constexpr std::chrono::milliseconds kIdleThreadLife{250};
constexpr std::size_t kIdleThreadLimit = 64;
// Threads beyond the standing ones that make a burst worth giving memory
// back after, and how few are left once it is over.
constexpr int kBurstThreads = 16;
constexpr int kQuietThreads = 2;

}  // namespace

AnswerThreads& AnswerThreads::shared() {
  static AnswerThreads& threads = *new AnswerThreads;
  return threads;
}

void AnswerThreads::run(std::function<void()> job) {
  std::shared_ptr<Idle> given;
  {
    platform::LockGuard lock(mutex_);
    if (!idle_.empty()) {
      given = std::move(idle_.back());
      idle_.pop_back();
      job_of(*given) = std::move(job);
    }
  }
  // Woken once the lock is free, so that the thread does not wake only to
  // wait for it; the record stays alive for a late notice.
  if (given) return given->wake.notify_one();
  // Detached: nothing waits for a request's thread, and it never holds the
  // process up at its end.
  std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
}

void AnswerThreads::work(std::function<void()> job) {
  const ThreadCensus::Counted counted;
  const auto self = std::make_shared<Idle>();
  for (;;) {
    job();
    job = nullptr;  // what the request held goes before the wait
    platform::UniqueLock lock(mutex_);
    if (idle_.size() >= kIdleThreadLimit) break;
    idle_.push_back(self);
    if (!self->wake.wait_for(lock, kIdleThreadLife,
                             [&]() REQUIRES(mutex_) { return job_of(*self) != nullptr; })) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), self));
      break;
    }
    job = std::move(job_of(*self));
    job_of(*self) = nullptr;
  }
}

ThreadCensus& ThreadCensus::of_process() {
  static ThreadCensus& census = *new ThreadCensus;
  return census;
}

void ThreadCensus::stand(int count) { standing_ += count; }

void ThreadCensus::started() {
  ++live_;
  const int now = beyond_standing();
  int peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

void ThreadCensus::ended() {
  --live_;
  const int now = std::max(beyond_standing(), 0);
  int peak = peak_.load();
  // One thread gives back per step: the one that brings the count down.
  if (peak >= kBurstThreads && now <= std::max(kQuietThreads, peak / 4) &&
      peak_.compare_exchange_strong(peak, now))
    platform::give_back_freed_memory();
}

}  // namespace zivora::http
