#pragma once
// Turns the computer's suspend and resume notices into a call of the
// owner's invalidation, so that every trust resting on elapsed time is
// dropped across a sleep. The watch only listens.
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/suspend_watch.h"

namespace zivora::contract {

class PowerWatch {
 public:
  using Invalidate = std::function<void()>;

  // Registers with the platform (by default the process's watch on the
  // system clocks). `invalidate` runs on the platform's thread, so it must be
  // safe from any thread. Throws Fault 503 "CAPABILITY_UNAVAILABLE"
  // "Suspend/resume subscription failed"; nothing is registered then.
  explicit PowerWatch(Invalidate invalidate, platform::SuspendApi api = system_api());
  // Closes a watch still registered. Should the platform refuse, the
  // registration stays for the exit cleanup to retry and no longer reaches
  // `invalidate`, whose owner is going away.
  ~PowerWatch();
  PowerWatch(const PowerWatch&) = delete;
  PowerWatch& operator=(const PowerWatch&) = delete;

  // Ends the registration; later calls do nothing. Waits for a notice in
  // progress, so it must not be called while holding a lock that
  // `invalidate` takes, nor from inside `invalidate`. Throws Fault 503
  // "CAPABILITY_UNAVAILABLE" "Power subscription cleanup failed" when the
  // platform refuses; the watch then stays registered.
  void close();

  // Scoped use: runs `body` with the watch and closes it on the way out. An
  // error of the body goes on unchanged (a refused close is then left to the
  // exit cleanup); after a normal end an error of close() propagates.
  template <class Body>
  std::invoke_result_t<Body&, PowerWatch&> scoped(Body&& body);

  bool closed() const;
  // True for good once `invalidate` raised during a notice.
  bool callback_failed() const;

  // Closes every watch still registered, each refusal ignored, then ends
  // the platform's watching thread. Registered with atexit before any watch
  // exists.
  static void _cleanup();

  static platform::SuspendApi system_api();

  // The state the platform calls into, shared with the exit cleanup.
  struct Registration;

 private:
  void close_after_error() noexcept;

  std::shared_ptr<Registration> registration_;
};

template <class Body>
std::invoke_result_t<Body&, PowerWatch&> PowerWatch::scoped(Body&& body) {
  using Result = std::invoke_result_t<Body&, PowerWatch&>;
  if constexpr (std::is_void_v<Result>) {
    try {
      body(*this);
    } catch (...) {
      close_after_error();
      throw;
    }
    close();
  } else {
    std::optional<Result> result;
    try {
      result.emplace(body(*this));
    } catch (...) {
      close_after_error();
      throw;
    }
    close();
    return std::move(*result);
  }
}

}  // namespace zivora::contract
