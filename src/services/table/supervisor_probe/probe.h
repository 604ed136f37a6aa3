#pragma once
// The in-process observer: what only the table server can tell the
// diagnostic sidecar (the table page's latest playback heartbeat, its
// transitions, the camera process and its silence, the process ids by role),
// published sealed as "signals.protected" of the evidence folder at most
// every 0.5 s and at least about every 5 s. At its start it archives the
// previous run's signals file beside it, keeping the newest 20 archives.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/json.h"
#include "contract/identity/protect.h"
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

  json::Value heartbeat(const json::Value& signals) override;
  // Records one of the page's transitions and publishes it soon;
  // {"received": false} for an unknown kind.
  json::Value transition(const json::Value& body);
  void wake() override;

  // Builds the signals document and publishes it once.
  void emit();
  // kSignalUnavailable while the latest publication failed.
  std::optional<std::string> error() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  void run();

  sessions::Store& store_;
  const identity::Protector protector_;
  std::filesystem::path root_;

  // Plain, never held across anything but a copy; guards the four below.
  mutable std::mutex lock_;
  json::Value ui_ = json::Value::object();
  std::optional<perf::Clock::time_point> ui_at_;
  std::deque<json::Value> actions_;
  std::optional<std::string> error_;  // written by the thread only

  std::mutex wake_mutex_;  // guards changed_ and stop_
  std::condition_variable wake_;
  bool changed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The observer, or null when it cannot be set up; reports nothing.
std::unique_ptr<store::DiagnosticObserver> install(sessions::Store& store);

}  // namespace zivora::supervisor_probe
