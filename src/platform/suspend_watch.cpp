#include "platform/suspend_watch.h"

#include <time.h>

#include <system_error>

namespace zivora::platform {
namespace {

// More than any scheduling delay between the two readings, far less than
// any real suspend.
constexpr double kSuspendGrowth = 0.5;
constexpr int kReadingAttempts = 3;
constexpr double kQuickReading = 0.01;

double seconds_of(clockid_t clock) {
  timespec value{};
  clock_gettime(clock, &value);
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_nsec) / 1e9;
}

}  // namespace

SuspendWatch::Readings SuspendWatch::read_system_clocks() {
  // A thread held up between its two readings would see the gap grow as if
  // the computer had slept. The monotonic clock read on both sides of the
  // boot clock bounds that error; a few tries find a quick pair.
  Readings best;
  double best_window = 0;
  for (int attempt = 0; attempt < kReadingAttempts; ++attempt) {
    const double before = seconds_of(CLOCK_MONOTONIC);
    const double boottime = seconds_of(CLOCK_BOOTTIME);
    const double after = seconds_of(CLOCK_MONOTONIC);
    if (attempt == 0 || after - before < best_window) {
      best_window = after - before;
      best.boottime = boottime;
      best.monotonic = (before + after) / 2;
    }
    if (best_window < kQuickReading) break;
  }
  return best;
}

SuspendWatch::SuspendWatch(Read read, std::chrono::milliseconds period)
    : read_(std::move(read)), period_(period) {}

SuspendWatch::~SuspendWatch() { stop(); }

SuspendApi SuspendWatch::api() {
  return SuspendApi{
      [this](SuspendCallback callback, std::uint64_t& handle) {
        return subscribe(std::move(callback), handle);
      },
      [this](std::uint64_t handle) { return unsubscribe(handle); },
  };
}

std::uint32_t SuspendWatch::subscribe(SuspendCallback callback, std::uint64_t& handle) {
  LockGuard notices(notices_mutex_);
  {
    LockGuard thread(thread_mutex_);
    if (!thread_.joinable()) {
      const Readings readings = read_();
      gap_ = readings.boottime - readings.monotonic;
      try {
        thread_ = std::thread([this, run = runs_] { this->run(run); });
      } catch (const std::system_error&) {
        return 1;
      }
    }
  }
  handle = next_handle_++;
  callbacks_.emplace(handle, std::move(callback));
  return 0;
}

std::uint32_t SuspendWatch::unsubscribe(std::uint64_t handle) {
  LockGuard notices(notices_mutex_);
  return callbacks_.erase(handle) == 1 ? 0 : 1;
}

void SuspendWatch::poll() {
  LockGuard notices(notices_mutex_);
  const Readings readings = read_();
  const double gap = readings.boottime - readings.monotonic;
  const bool resumed = gap_ && gap - *gap_ > kSuspendGrowth;
  gap_ = gap;
  if (!resumed) return;
  for (const auto& [handle, callback] : callbacks_) callback(kResumedByUser);
}

void SuspendWatch::run(std::uint64_t run) {
  UniqueLock lock(thread_mutex_);
  while (!stop_requested_.wait_for(lock, period_,
                                   [&]() REQUIRES(thread_mutex_) { return runs_ != run; })) {
    lock.unlock();
    poll();
    lock.lock();
  }
}

void SuspendWatch::stop() {
  std::thread thread;
  {
    LockGuard lock(thread_mutex_);
    ++runs_;
    thread = std::move(thread_);
  }
  stop_requested_.notify_all();
  if (!thread.joinable()) return;
  // The process may end from inside a notice.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

SuspendWatch& system_suspend_watch() {
  static SuspendWatch watch;
  return watch;
}

}  // namespace zivora::platform
