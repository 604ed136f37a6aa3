#pragma once
// The in-process observer: what only the table server can tell the
// diagnostic sidecar (the table page's latest playback heartbeat, its
// transitions, the camera process and its silence, the process ids by role),
// published sealed as "signals.protected" of the evidence folder at most
// every 0.5 s and at least about every 5 s. At its start it archives the
// previous run's signals file beside it, keeping the newest 20 archives.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/json.h"
#include "contract/identity/protect.h"
#include "platform/mutex.h"
#include "table/store/diagnostic_face.h"

namespace zivora::supervisor_probe {

inline constexpr const char* kUnsafePreviousSignal = "Unsafe previous signal";
inline constexpr const char* kArchiveQuota = "Signal archive quota reached";
inline constexpr const char* kSignalUnavailable = "PILOT-SIGNAL-UNAVAILABLE";

// Whether a name is an archived signals file's.
bool archive_name(std::string_view name);

class Probe : public store::DiagnosticObserver {
 public:
  // Prepares the evidence folder, archives the previous signals file and
  // starts the thread "hp-diagnostic-o". Throws InvalidValue for a linked
  // path or previous file, OsError(kArchiveQuota) for a previous file above
  // 64 KiB or an evidence folder above its quota, and the write's errors.
  explicit Probe(sessions::Store& store, identity::Protector protector = {});
  ~Probe() override;

  json::Value heartbeat(const json::Value& signals) override EXCLUDES(lock_);
  // Records one of the page's transitions and publishes it soon;
  // {"received": false} for an unknown kind.
  json::Value transition(const json::Value& body) EXCLUDES(lock_, wake_mutex_);
  void stop_thread() override EXCLUDES(wake_mutex_);

  // Builds the signals document and publishes it once.
  void emit() EXCLUDES(lock_);
  // kSignalUnavailable while the latest publication failed.
  std::optional<std::string> error() const EXCLUDES(lock_);

  const std::filesystem::path& root() const { return root_; }

 private:
  void run() EXCLUDES(lock_, wake_mutex_);

  sessions::Store& store_;
  const identity::Protector protector_;
  std::filesystem::path root_;

  // Never held across anything but a copy.
  mutable platform::Mutex lock_;
  json::Value ui_ GUARDED_BY(lock_) = json::Value::object();
  std::optional<perf::Clock::time_point> ui_at_ GUARDED_BY(lock_);
  std::deque<json::Value> actions_ GUARDED_BY(lock_);
  std::optional<std::string> error_ GUARDED_BY(lock_);  // written by the thread only

  platform::Mutex wake_mutex_;
  platform::ConditionVariable wake_;
  bool changed_ GUARDED_BY(wake_mutex_) = false;
  bool stop_ GUARDED_BY(wake_mutex_) = false;
  std::thread thread_;
};

// The observer, or null when it cannot be set up; reports nothing.
std::unique_ptr<store::DiagnosticObserver> install(sessions::Store& store);

}  // namespace zivora::supervisor_probe
