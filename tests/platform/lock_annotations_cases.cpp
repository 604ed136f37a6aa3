// What the lock annotations let through and what they refuse: CASE 0 uses
// every form as the tree does and must compile with the analysis on (and
// under g++, where the annotations are nothing); each other CASE adds one
// fault the analysis must find (lock_annotations_check.sh).
#include <chrono>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace {

using zivora::platform::ConditionVariable;
using zivora::platform::LockGuard;
using zivora::platform::Mutex;
using zivora::platform::RecursiveMutex;
using zivora::platform::SharedLockGuard;
using zivora::platform::SharedTimedMutex;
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
  // A lock that a try took is held by a guard that adopts it.
  bool try_add() EXCLUDES(lock_) {
    if (!lock_.try_lock()) return false;
    LockGuard guard(lock_, std::adopt_lock);
    add_held();
    return true;
  }
  // Readers share the gate; the one writer takes it whole, within a limit.
  bool open() EXCLUDES(gate_) {
    SharedLockGuard shared(gate_);
    return !retired_;
  }
  bool retire() EXCLUDES(gate_) {
    if (!gate_.try_lock_for(std::chrono::milliseconds(100))) return false;
    retired_ = true;
    gate_.unlock();
    return true;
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
#elif CASE == 7
  void write_while_shared() {
    SharedLockGuard shared(gate_);
    retired_ = true;
  }
#elif CASE == 8
  void adopt_a_lock_not_taken() {
    LockGuard guard(lock_, std::adopt_lock);
    add_held();
  }
#endif

 private:
  void add_held() REQUIRES(lock_) { ++count_; }

  Mutex lock_;
  ConditionVariable changed_;
  int count_ GUARDED_BY(lock_) = 0;
  RecursiveMutex outer_;
  int again_ GUARDED_BY(outer_) = 0;
  SharedTimedMutex gate_;
  bool retired_ GUARDED_BY(gate_) = false;
};

}  // namespace

int main() {
  Counter counter;
  counter.add();
  const bool added = counter.try_add();
  const bool gate_works = counter.open() && counter.retire() && !counter.open();
  return added && gate_works && counter.wait_for_one() + counter.read_again() == 2 ? 0 : 1;
}
