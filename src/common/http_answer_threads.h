#pragma once
// The threads that answer requests, shared by every server of the process,
// and the census of every server thread, which hands the memory a burst of
// connections left behind back to the system once the burst is over.
//
// Owns: the idle answer threads and the census's counts.
// May touch: the memory allocator (to give freed memory back); nothing of
// any server: a job handed to run() carries what it needs.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::http {

// Each request gets a thread of its own at once: an idle one when there is
// one, else a new one. Starting a thread per request costs more than many
// short answers, so a thread that is done waits a while for the next. The
// thread idle the shortest time takes the next request, so that those a
// burst left behind end even while requests keep coming one at a time.
class AnswerThreads {
 public:
  // The process's threads. Never destroyed: idle threads may still wait on
  // them while the process ends.
  static AnswerThreads& shared();

  // Throws std::system_error when no thread is idle and none can be started.
  void run(std::function<void()> job) EXCLUDES(mutex_);

 private:
  AnswerThreads() = default;

  // A thread waiting for its next request, and the request handed to it.
  class Idle {
   public:
    platform::ConditionVariable wake;

   private:
    friend class AnswerThreads;
    // Reached only through job_of, which names the lock it is under.
    std::function<void()> job;
  };

  std::function<void()>& job_of(Idle& idle) REQUIRES(mutex_) { return idle.job; }
  void work(std::function<void()> job) EXCLUDES(mutex_);

  platform::Mutex mutex_;
  // The thread idle the shortest time last.
  std::vector<std::shared_ptr<Idle>> idle_ GUARDED_BY(mutex_);
};

// The threads of every server of the process: those each server keeps
// waiting for connections (its standing threads), and those a burst starts
// beyond them, answering or accepting. Each thread that starts and ends is
// counted; once a burst's threads are down to a quarter of the most it had
// (and to two at the end), the memory their arenas keep free goes back to
// the system, so that a flood's memory is not kept for the rest of the day.
class ThreadCensus {
 public:
  static ThreadCensus& of_process();

  // A server starts or stops keeping `count` threads waiting.
  void stand(int count);

  // Counts the thread it lives on, from its making to its end.
  class Counted {
   public:
    Counted() { of_process().started(); }
    ~Counted() { of_process().ended(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  };

 private:
  ThreadCensus() = default;
  void started();
  void ended();
  int beyond_standing() const { return live_.load() - standing_.load(); }

  std::atomic<int> live_{0};
  std::atomic<int> standing_{0};
  // The most threads beyond the standing ones since memory was last given
  // back.
  std::atomic<int> peak_{0};
};

}  // namespace zivora::http
