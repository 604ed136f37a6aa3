#pragma once
// The occupancy observer: it follows one table point of the Korvane
// point-of-sale database (read through SourceReader's copies) and keeps the
// table's recording in step with it. An open account on the bound point
// opens a recording session, the end of the occupancy closes it, and a
// timer start after a session was ended opens the next one. Every event it
// sends is saved before it is sent and sent again unchanged, so the Store's
// intake, idempotent by eventId, answers a retry or a restart the same way.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/json.h"
#include "platform/mutex.h"
#include "table/pos/session_clients.h"
#include "table/pos/source_reader.h"

namespace zivora::pos {

// The current UTC time: ISO-8601 with microseconds unless they are zero,
// then "+00:00".
std::string stamp();
// Writes the value indented by two spaces, raw UTF-8, to a temporary file
// beside it and moves that over the target; creates missing folders.
void save_json(const std::filesystem::path& path, const json::Value& value);
// A new bridge file: enabled, the default database path, a fresh
// installationId, "mesa-01", auto-binding, pollSeconds 1.
json::Value default_config();
// The bridge file that a configuration names (`bridgeConfig`), read and
// checked before an observer is built on it: the person's to mend, so a
// ConfigRefusal in one line that names the file when it cannot be read or
// holds no JSON object, when a member the bridge reads is of another kind,
// and, when it is enabled, when it lacks sourceDb, installationId or
// tableId.
json::Value read_bridge_file(const std::filesystem::path& path);
// The version-5 UUID of the name in the URL name space, lower case.
std::string uuid5_url(std::string_view name);
// Whether a till's timer start id comes after the one already handled. The
// till keeps integer or text ids: two whole numbers, as integers or texts of
// digits, compare by value ("10" after "9"); any other pair as JSON values.
bool timer_start_after(const json::Value& id, const json::Value& handled);

class Bridge {
 public:
  // Reads state.json of the workspace when it exists (invalid JSON fails)
  // and builds the reader on the file's `sourceDb` (missing: fails).
  Bridge(json::Value config, std::filesystem::path workspace,
         std::unique_ptr<SessionClient> client);

  struct Desired {
    std::optional<json::Value> binding;
    std::optional<json::Value> event;
    std::string phase;
  };
  // The binding, the open event and the phase the snapshot asks for.
  Desired desired(const json::Value& snapshot);
  // One reconciliation pass; the status record it wrote. Failures reach
  // the caller.
  json::Value step();
  // Passes until `stop` is set, each failure recorded as the "error" status.
  void run();
  // Writes status.json and publishes it as last_status.
  json::Value status(const std::string& phase, const std::string& message,
                     const json::Value& extra = json::Value::object());
  void save();

  // Ends `run` at its next wait, or at once during one.
  void request_stop() EXCLUDES(stop_mutex_);
  bool stop_requested() const EXCLUDES(stop_mutex_);
  // True once `run` has returned, waiting up to `wait` for it.
  bool wait_finished(std::chrono::milliseconds wait) EXCLUDES(stop_mutex_);
  bool finished() const EXCLUDES(stop_mutex_);
  // The last status written; null before the first.
  std::shared_ptr<const json::Value> last_status() const { return last_status_.load(); }
  // What the passes keep (state.json's content), for a test between passes.
  const json::Value& state_for_test() const { return state_; }

  const json::Value config;
  const std::filesystem::path workspace;
  const std::filesystem::path state_path;
  const std::filesystem::path status_path;
  const std::unique_ptr<SessionClient> client;

 private:
  std::chrono::milliseconds poll_wait() const;
  json::Value& map(const char* name);

  // Touched only by the thread that runs the passes.
  json::Value state_;
  SourceReader reader_;

  std::atomic<std::shared_ptr<const json::Value>> last_status_;
  // The text state.json holds, so that an unchanged state is not rewritten.
  std::string saved_state_;
  mutable platform::Mutex stop_mutex_;
  platform::ConditionVariable stop_wake_;
  bool stop_ GUARDED_BY(stop_mutex_) = false;
  bool finished_ GUARDED_BY(stop_mutex_) = false;
};

}  // namespace zivora::pos
