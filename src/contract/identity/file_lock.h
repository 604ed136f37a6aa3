#pragma once
// Cross-process exclusive lock on a lock file for the length of a scope.
//
// Used to serialize writers of shared state files, to keep long-running
// services single-instance, and to prove that another process has ended (the
// operating system drops the lock when its holder ends). Not re-entrant: a
// nested acquisition of the same file waits out its own timeout and fails.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/file_lock.h"

namespace zivora::identity {

inline constexpr std::chrono::duration<double> kDefaultLockTimeout = std::chrono::seconds(10);

// The message of a lock not obtained in time.
inline constexpr const char* kLockBusy =
    "Otra operación sigue en curso; inténtalo de nuevo en un momento.";

// Holds the lock until it goes out of scope.
class FileLockGuard {
 public:
  explicit FileLockGuard(platform::FileLock lock) : lock_(std::move(lock)) {}
  FileLockGuard(FileLockGuard&&) noexcept = default;
  FileLockGuard& operator=(FileLockGuard&&) noexcept = default;

 private:
  platform::FileLock lock_;
};

// Tries every 0.05 s until the deadline on the monotonic clock; at least one
// attempt is made, so a timeout of 0 (or less) is exactly one attempt.
// Throws IdentityError when the lock is not obtained in time, zivora::OsError
// when the folders or the file cannot be made or opened.
[[nodiscard]] FileLockGuard file_lock(const std::filesystem::path& path,
                                      std::chrono::duration<double> timeout = kDefaultLockTimeout);

// file_lock of a service that runs once for its installation: a lock that
// another copy holds past `timeout` is the person's second start, refused in
// one line, `refusal`, with no report (ExitRequest::refusal).
[[nodiscard]] FileLockGuard single_instance_lock(const std::filesystem::path& path,
                                                 std::chrono::duration<double> timeout,
                                                 const std::string& refusal);

// Keeps the lock until the process ends, when the system drops it after the
// process's memory and its program file are released. For a lock that
// proves its holder has ended to one that then replaces the program: a lock
// that a scope released would let it in while the ending process still
// runs its exit handlers, its program file busy.
void hold_until_exit(FileLockGuard lock);

}  // namespace zivora::identity
