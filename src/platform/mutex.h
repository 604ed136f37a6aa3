#pragma once
// The process's locks, as the thread-safety analysis knows them
// (thread_annotations.h): the standard mutexes, their guards and the
// condition variable, each with the attributes that libstdc++'s own lack.
// The tree takes every lock through these; a std:: lock elsewhere says on
// its own line, after "unchecked:", why it cannot be one of them.
// Under g++ they are the standard types and nothing more.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "platform/thread_annotations.h"

namespace zivora::platform {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

// Only where a holder calls back into code that takes the same lock again;
// its owner says where. It knows its holder, so that work that must never
// wait under it (a process's end, a drive that may hang) can refuse to.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() {
    mutex_.lock();
    if (depth_++ == 0) holder_ = std::this_thread::get_id();
  }
  void unlock() RELEASE() {
    if (--depth_ == 0) holder_ = std::thread::id();
    mutex_.unlock();
  }
  // Whether the calling thread holds it.
  bool held_here() const { return holder_.load() == std::this_thread::get_id(); }

 private:
  std::recursive_mutex mutex_;
  // Written by the holder only, under the lock; read by anyone.
  std::atomic<std::thread::id> holder_{};
  int depth_ = 0;
};

// Taken shared by many holders at once or whole by one, the whole within
// a time limit when asked: what lets requests in until their owner retires
// them.
class CAPABILITY("mutex") SharedTimedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  template <typename Rep, typename Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> wait) TRY_ACQUIRE(true) {
    return mutex_.try_lock_for(wait);
  }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_timed_mutex mutex_;
};

// Holds any of the mutexes above from its construction to the end of its
// scope; with std::adopt_lock, one its caller has just taken (a try_lock
// that succeeded).
template <typename Lockable>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lockable& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  LockGuard(Lockable& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~LockGuard() RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lockable& mutex_;
};

// Holds a SharedTimedMutex shared for its scope.
class SCOPED_CAPABILITY SharedLockGuard {
 public:
  explicit SharedLockGuard(SharedTimedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedLockGuard() RELEASE() { mutex_.unlock_shared(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  SharedTimedMutex& mutex_;
};

// Holds a Mutex for its scope, lets it go for a while when asked, and is
// what a ConditionVariable waits with.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class ConditionVariable;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable on a UniqueLock. A predicate that reads members
// the lock guards says so with REQUIRES: it runs with the lock held.
class ConditionVariable {
 public:
  void notify_one() noexcept { condition_.notify_one(); }
  void notify_all() noexcept { condition_.notify_all(); }

  template <typename Predicate>
  void wait(UniqueLock& lock, Predicate done) {
    condition_.wait(lock.lock_, std::move(done));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(UniqueLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate done) {
    return condition_.wait_for(lock.lock_, timeout, std::move(done));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(UniqueLock& lock, std::chrono::time_point<Clock, Duration> deadline,
                  Predicate done) {
    return condition_.wait_until(lock.lock_, deadline, std::move(done));
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(UniqueLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return condition_.wait_for(lock.lock_, timeout);
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(UniqueLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return condition_.wait_until(lock.lock_, deadline);
  }

 private:
  std::condition_variable condition_;
};

}  // namespace zivora::platform
