#include "contract/transmission_contract/power_watch.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "platform/mutex.h"

namespace zivora::contract {

// The platform's routine holds this for as long as the registration lasts,
// so a notice never reaches freed state.
struct PowerWatch::Registration {
  Registration(Invalidate owner_invalidate, platform::SuspendApi platform_api)
      : api(std::move(platform_api)), invalidate(std::move(owner_invalidate)) {}

  std::uint32_t notify(std::uint32_t event);
  void close() EXCLUDES(close_mutex);

  const platform::SuspendApi api;
  std::atomic<bool> callback_failed{false};

  // Held while `invalidate` runs, so that an owner leaving waits for it.
  platform::Mutex invalidate_mutex;
  Invalidate invalidate GUARDED_BY(invalidate_mutex);

  // The owner's close and the exit cleanup may meet.
  mutable platform::Mutex close_mutex;
  std::uint64_t handle GUARDED_BY(close_mutex) = 0;
  bool closed GUARDED_BY(close_mutex) = false;
};

namespace {

// The registered watches not yet closed.
struct Active {
  platform::Mutex mutex;
  std::map<const PowerWatch::Registration*, std::shared_ptr<PowerWatch::Registration>> watches
      GUARDED_BY(mutex);
};

Active& active() {
  static Active registry;
  return registry;
}

// Before any watch exists. The registry and the platform's watch are made
// first, so that they are destroyed after the cleanup has run.
[[maybe_unused]] const bool cleanup_registered = [] {
  active();
  platform::system_suspend_watch();
  return std::atexit(&PowerWatch::_cleanup) == 0;
}();

}  // namespace

std::uint32_t PowerWatch::Registration::notify(std::uint32_t event) {
  if (event != platform::kSuspending && event != platform::kResumedByUser &&
      event != platform::kResumedAutomatically) {
    return 0;
  }
  platform::LockGuard lock(invalidate_mutex);
  if (!invalidate) return 0;
  try {
    invalidate();
  } catch (...) {
    // The owner's error must never reach the platform; the next notice
    // calls it again.
    callback_failed = true;
  }
  return 0;
}

void PowerWatch::Registration::close() {
  platform::LockGuard lock(close_mutex);
  if (closed) return;
  require(api.unregister_notification(handle) == 0, 503, "CAPABILITY_UNAVAILABLE",
          "Power subscription cleanup failed");
  closed = true;
  handle = 0;
  platform::LockGuard registry(active().mutex);
  active().watches.erase(this);
}

platform::SuspendApi PowerWatch::system_api() { return platform::system_suspend_watch().api(); }

PowerWatch::PowerWatch(Invalidate invalidate, platform::SuspendApi api)
    : registration_(std::make_shared<Registration>(std::move(invalidate), std::move(api))) {
  std::uint64_t handle = 0;
  const std::uint32_t status = registration_->api.register_notification(
      [registration = registration_](std::uint32_t event) { return registration->notify(event); },
      handle);
  require(status == 0 && handle != 0, 503, "CAPABILITY_UNAVAILABLE",
          "Suspend/resume subscription failed");
  {
    platform::LockGuard lock(registration_->close_mutex);
    registration_->handle = handle;
  }
  platform::LockGuard registry(active().mutex);
  active().watches.emplace(registration_.get(), registration_);
}

PowerWatch::~PowerWatch() {
  try {
    close();
  } catch (const Fault&) {
    platform::LockGuard lock(registration_->invalidate_mutex);
    registration_->invalidate = nullptr;
  }
}

void PowerWatch::close() { registration_->close(); }

void PowerWatch::close_after_error() noexcept {
  try {
    close();
  } catch (const Fault&) {
    // Still registered: the exit cleanup tries again.
  }
}

bool PowerWatch::closed() const {
  platform::LockGuard lock(registration_->close_mutex);
  return registration_->closed;
}

bool PowerWatch::callback_failed() const { return registration_->callback_failed; }

void PowerWatch::_cleanup() {
  std::vector<std::shared_ptr<Registration>> snapshot;
  {
    platform::LockGuard registry(active().mutex);
    for (const auto& [key, registration] : active().watches) snapshot.push_back(registration);
  }
  for (const auto& registration : snapshot) {
    try {
      registration->close();
    } catch (const Fault&) {
      // One refusal must not keep the other watches registered.
    }
  }
  platform::system_suspend_watch().stop();
}

}  // namespace zivora::contract
