#include "contract/identity/file_lock.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "common/exit_request.h"
#include "contract/identity/identity_errors.h"
#include "platform/mutex.h"

namespace zivora::identity {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(50);

}  // namespace

FileLockGuard file_lock(const std::filesystem::path& path, std::chrono::duration<double> timeout) {
  platform::FileLock lock(path);
  // Opening does not count against the timeout. A negative (or NaN) timeout
  // is one attempt; a huge one is clamped so the clock cannot overflow.
  using Clock = std::chrono::steady_clock;
  double seconds = timeout.count();
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 365.0 * 24 * 3600);
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  for (;;) {
    if (lock.try_lock()) return FileLockGuard(std::move(lock));
    // The deadline is checked only after a failed attempt.
    if (Clock::now() >= deadline) {
      lock.close();
      throw IdentityError(kLockBusy);
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

FileLockGuard single_instance_lock(const std::filesystem::path& path,
                                   std::chrono::duration<double> timeout,
                                   const std::string& refusal) {
  try {
    return file_lock(path, timeout);
  } catch (const IdentityError&) {
    throw ExitRequest::refusal(refusal);
  }
}

void hold_until_exit(FileLockGuard lock) {
  struct Held {
    platform::Mutex mutex;
    std::vector<FileLockGuard> locks GUARDED_BY(mutex);
  };
  // Never destroyed, so that no exit handler releases a lock.
  static Held& held = *new Held;
  const platform::LockGuard guard(held.mutex);
  held.locks.push_back(std::move(lock));
}

}  // namespace zivora::identity
