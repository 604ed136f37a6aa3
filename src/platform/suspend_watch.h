#pragma once
// Notices of the computer's suspends, in the shape of the power-broadcast
// subscription that the watchers expect: a routine registered under a
// handle and called with an event code.
//
// Linux tells no process before a suspend, and a subscription through the
// login manager fails in containers. The gap between CLOCK_BOOTTIME and
// CLOCK_MONOTONIC grows by exactly the time spent suspended, so one thread
// reads both clocks every second and, when the gap has grown by more than
// half a second, sends "resumed" to every registered routine. The notice
// comes at most a second after the resume; no "about to suspend" is ever
// sent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::platform {

// Power-broadcast event codes.
inline constexpr std::uint32_t kSuspending = 4;
inline constexpr std::uint32_t kResumedByUser = 7;
inline constexpr std::uint32_t kResumedAutomatically = 18;

// Called with each event code; its result is ignored, as the platform's is.
using SuspendCallback = std::function<std::uint32_t(std::uint32_t event)>;

// The two calls of a subscription. Both answer a status, 0 on success;
// register_notification writes a non-zero handle on success.
struct SuspendApi {
  std::function<std::uint32_t(SuspendCallback callback, std::uint64_t& handle)>
      register_notification;
  std::function<std::uint32_t(std::uint64_t handle)> unregister_notification;
};

class SuspendWatch {
 public:
  // Seconds on CLOCK_BOOTTIME and CLOCK_MONOTONIC read together.
  struct Readings {
    double boottime = 0;
    double monotonic = 0;
  };
  using Read = std::function<Readings()>;

  static Readings read_system_clocks();

  // The thread starts with the first registration and reads every `period`.
  explicit SuspendWatch(Read read = read_system_clocks,
                        std::chrono::milliseconds period = std::chrono::seconds(1));
  ~SuspendWatch();
  SuspendWatch(const SuspendWatch&) = delete;
  SuspendWatch& operator=(const SuspendWatch&) = delete;

  // Registration refuses (status 1) only when the thread cannot be started.
  // Once unregister_notification has returned, its routine is not running
  // and is never called again; a routine must therefore not unregister or
  // register from inside a notice.
  SuspendApi api();

  // One reading against the previous one: the thread's step, also callable
  // directly. The first reading only sets the reference.
  void poll() EXCLUDES(notices_mutex_);

  // Ends and joins the thread (a later registration starts it again).
  void stop() EXCLUDES(thread_mutex_);

 private:
  std::uint32_t subscribe(SuspendCallback callback, std::uint64_t& handle)
      EXCLUDES(notices_mutex_, thread_mutex_);
  std::uint32_t unsubscribe(std::uint64_t handle) EXCLUDES(notices_mutex_);
  void run(std::uint64_t run) EXCLUDES(thread_mutex_);

  const Read read_;
  const std::chrono::milliseconds period_;

  // Guards the routines and the reference gap, and is held while routines
  // run, so that an unregistration waits for a notice in progress.
  Mutex notices_mutex_;
  std::map<std::uint64_t, SuspendCallback> callbacks_ GUARDED_BY(notices_mutex_);
  std::uint64_t next_handle_ GUARDED_BY(notices_mutex_) = 1;
  std::optional<double> gap_ GUARDED_BY(notices_mutex_);

  // Guards the thread's start and stop.
  Mutex thread_mutex_;
  ConditionVariable stop_requested_;
  // Each stop() ends the thread of the current run, even when a new one
  // has started before the old one woke.
  std::uint64_t runs_ GUARDED_BY(thread_mutex_) = 0;
  std::thread thread_ GUARDED_BY(thread_mutex_);
};

// The process's one watch on the system clocks.
SuspendWatch& system_suspend_watch();

}  // namespace zivora::platform
