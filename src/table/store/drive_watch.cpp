/*
 * Runs work that may block on a drive in a thread of its own and waits for it no longer than the
 * patience. Work that returns in time hands its exception, if any, back to the caller. Work that
 * does not marks its root as hung, and later calls for that root are refused at once until the
 * abandoned ones have returned.
 */
#include "table/store/drive_watch.h"

#include <atomic>

#include "common/problem_log.h"

namespace zivora::store {

struct DriveWatch::Call {
  platform::Mutex mutex;
  platform::ConditionVariable done;
  bool returned GUARDED_BY(mutex) = false;
  // The caller stopped waiting: the call counts as hung until it returns.
  bool abandoned GUARDED_BY(mutex) = false;
  std::exception_ptr error GUARDED_BY(mutex);
  // Set last of all on the call's thread: joining it then waits no longer.
  std::atomic<bool> finished{false};
};

DriveWatch::DriveWatch(std::chrono::milliseconds patience) : patience_(patience) {}

DriveWatch::~DriveWatch() {
  platform::LockGuard guard(threads_mutex_);
  join_returned();
  for (auto& [thread, call] : threads_) {
    log_problem("unidad de videos", "una llamada sigue sin respuesta al cerrar");
    // Outside its work the thread uses only its captured pointers, so it can outlast this object.
    thread.detach();
  }
}

std::optional<std::chrono::steady_clock::time_point> DriveWatch::hung_since(
    const std::filesystem::path& root) const {
  platform::LockGuard guard(state_->mutex);
  const auto found = state_->hung.find(root.string());
  if (found == state_->hung.end()) return std::nullopt;
  return found->second.since;
}

// Callers hold threads_mutex_. Threads still in their work stay listed for a later pass.
void DriveWatch::join_returned() {
  std::erase_if(threads_, [](auto& entry) {
    if (!entry.second->finished) return false;
    entry.first.join();
    return true;
  });
}

void DriveWatch::run(const std::filesystem::path& root, std::function<void()> work) {
  {
    platform::LockGuard guard(threads_mutex_);
    join_returned();
  }
  const std::string drive = root.string();
  {
    platform::LockGuard guard(state_->mutex);
    if (state_->hung.contains(drive)) throw DriveNotAnswering(root);
  }
  auto call = std::make_shared<Call>();
  std::thread thread([call, state = state_, drive, work = std::move(work)]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // What the call made goes here, on its own thread, should nobody wait.
    work = nullptr;
    {
      platform::LockGuard guard(call->mutex);
      call->returned = true;
      call->error = error;
      // The caller sets abandoned and raises the count under this same mutex, so the count cannot
      // drop before it rose. Two calls that both passed the check above give 2: the first return
      // leaves 1 and the root stays hung, the second erases it.
      if (call->abandoned) {
        platform::LockGuard hung_guard(state->mutex);
        const auto found = state->hung.find(drive);
        if (found != state->hung.end() && --found->second.calls == 0) state->hung.erase(found);
      }
    }
    call->done.notify_all();
    call->finished = true;
  });
  platform::UniqueLock guard(call->mutex);
  if (!call->done.wait_for(guard, patience_,
                           [&]() REQUIRES(call->mutex) { return call->returned; })) {
    call->abandoned = true;
    {
      platform::LockGuard hung_guard(state_->mutex);
      State::Hung& hung = state_->hung[drive];
      // Only the first abandoned call sets the time, which is when its patience ran out, not when
      // it began.
      if (hung.calls++ == 0) hung.since = std::chrono::steady_clock::now();
    }
    guard.unlock();
    log_problem("unidad de videos " + drive, "no responde");
    platform::LockGuard threads_guard(threads_mutex_);
    threads_.emplace_back(std::move(thread), std::move(call));
    throw DriveNotAnswering(root);
  }
  const std::exception_ptr error = call->error;
  guard.unlock();
  thread.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace zivora::store
