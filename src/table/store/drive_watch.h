#pragma once
// Calls into the file system of a video drive made from a thread that other
// work waits for (a request, the monitor's pass), each within a patience. A
// drive can hang rather than vanish: its controller stops answering, or its
// file system is frozen, and every call that writes waits, unkillable, for
// minutes. So each call runs on a thread of its own; one that outlasts the
// patience leaves its drive "not answering", and every later call on that
// drive is refused at once, without another thread, until the call that
// hung has returned. A drive is named by its media root.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::store {

// The refusal of a call on a drive that does not answer.
class DriveNotAnswering : public std::runtime_error {
 public:
  explicit DriveNotAnswering(const std::filesystem::path& root)
      : std::runtime_error("La unidad de videos no responde: " + root.string()) {}
};

class DriveWatch {
 public:
  // `patience` admits a USB disk that wakes from standby, which answers
  // within a few seconds.
  explicit DriveWatch(std::chrono::milliseconds patience);
  // Joins the calls that returned; one still hung is left to end with the
  // process, holding only what it was given.
  ~DriveWatch();
  DriveWatch(const DriveWatch&) = delete;
  DriveWatch& operator=(const DriveWatch&) = delete;

  // What `call` returns or throws; DriveNotAnswering when the drive has a
  // call still hung, or this one outlasts the patience. `call` must hold
  // nothing by reference that may go before it returns: a call that hangs
  // returns whenever the drive does. What it returns after its caller gave
  // up is destroyed on its own thread.
  template <typename Result>
  Result call(const std::filesystem::path& root, std::function<Result()> call) {
    auto result = std::make_shared<std::optional<Result>>();
    run(root, [call = std::move(call), result] { result->emplace(call()); });
    return std::move(**result);
  }
  void call(const std::filesystem::path& root, std::function<void()> call) {
    run(root, std::move(call));
  }

  // Since when a call on the drive has been hung; none while it answers.
  std::optional<std::chrono::steady_clock::time_point> hung_since(
      const std::filesystem::path& root) const EXCLUDES(state_->mutex);

 private:
  struct Call;
  struct State {
    platform::Mutex mutex;
    platform::ConditionVariable returned;
    // The drives with a call hung, and since when; a drive leaves once
    // its hung calls have all returned.
    struct Hung {
      int calls = 0;
      std::chrono::steady_clock::time_point since;
    };
    std::map<std::string, Hung> hung GUARDED_BY(mutex);
  };

  // Runs `work` on its own thread and waits for it within the patience;
  // rethrows what it threw.
  void run(const std::filesystem::path& root, std::function<void()> work)
      EXCLUDES(state_->mutex, threads_mutex_);
  // Joins the threads whose calls have returned.
  void join_returned() REQUIRES(threads_mutex_);

  const std::chrono::milliseconds patience_;
  // Shared with every call's thread, which may outlive the watch.
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::Mutex threads_mutex_;
  std::vector<std::pair<std::thread, std::shared_ptr<Call>>> threads_ GUARDED_BY(threads_mutex_);
};

}  // namespace zivora::store
