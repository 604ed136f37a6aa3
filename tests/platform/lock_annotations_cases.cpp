// What the lock annotations let through and what they refuse: CASE 0 uses
// every form as the tree does and must compile with the analysis on (and
// under g++, where the annotations are nothing); each other CASE adds one
// fault the analysis must find (lock_annotations_check.sh).
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace {

using zivora::platform::ConditionVariable;
using zivora::platform::LockGuard;
using zivora::platform::Mutex;
using zivora::platform::RecursiveMutex;
using zivora::platform::UniqueLock;

class Counter {
 public:
  void add() EXCLUDES(lock_) {
    LockGuard guard(lock_);
    add_held();
    changed_.notify_all();
  }
  int wait_for_one() EXCLUDES(lock_) {
    UniqueLock guard(lock_);
    changed_.wait(guard, [this]() REQUIRES(lock_) { return count_ > 0; });
    return count_;
  }
  // A re-entrant lock is taken again only by a function called with it
  // held, which therefore says nothing of it.
  int read_again() {
    LockGuard outer(outer_);
    return read_nested();
  }
  int read_nested() {
    LockGuard inner(outer_);
    return again_;
  }

#if CASE == 1
  int unguarded_read() { return count_; }
#elif CASE == 2
  void helper_without_the_lock() { add_held(); }
#elif CASE == 3
  void taken_twice() {
    LockGuard guard(lock_);
    add();
  }
#elif CASE == 4
  void kept_on_return() { lock_.lock(); }
#elif CASE == 5
  int predicate_without_the_lock() {
    UniqueLock guard(lock_);
    changed_.wait(guard, [this] { return count_ > 0; });
    return 0;
  }
#elif CASE == 6
  int let_go_then_read() {
    UniqueLock guard(lock_);
    guard.unlock();
    return count_;
  }
#endif

 private:
  void add_held() REQUIRES(lock_) { ++count_; }

  Mutex lock_;
  ConditionVariable changed_;
  int count_ GUARDED_BY(lock_) = 0;
  RecursiveMutex outer_;
  int again_ GUARDED_BY(outer_) = 0;
};

}  // namespace

int main() {
  Counter counter;
  counter.add();
  return counter.wait_for_one() + counter.read_again() == 1 ? 0 : 1;
}
