#pragma once
// The WebM chunk buffer of a Center lease: while a Center keeps the table
// prepared, one worker thread transcodes the newest recorded 2-second parts
// of the table's running session (the last minute, at most 32 parts) into
// small VP8 WebM chunks in "broadcast-buffer", which the Center lists
// through the manifest and fetches by key.
//
// The lock of the chunk records and the worker's start and end is never
// held while ffmpeg runs, so the manifest never waits for a transcode.
// `wanted_until` and `failure` are read and written without it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/mutex.h"

namespace zivora::sessions {
class Store;
}

namespace zivora::table_lease {

// A chunk the worker refuses to make or keep (no room, too large).
class BufferRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One finished chunk; never changed once stored.
struct ChunkRecord {
  std::string key;
  double start = 0;
  double end = 0;
  std::uintmax_t bytes = 0;
  std::string session_id;
  std::filesystem::path path;
};

// The chunk key of a recorded part: the first 24 hexadecimal digits of the
// SHA-256 of "broadcast-v1:<sid>:<file>:<start>:<end>", the times in their
// shortest round-trip form ("22.0", "1e-05").
std::string chunk_key(const std::string& sid, const std::string& file, double start, double end);

// The parts of a session's recorded list (`segments` of the Store) wanted
// as chunks, oldest first with their keys: those ending within the last
// 60 s of recorded time, at most the 32 newest.
std::vector<std::pair<std::string, json::Value>> chunk_window(const std::string& sid,
                                                              const json::Value& recorded);

// Where the ready run of chunks sorted by start begins: back from the newest
// while each older chunk ends at most 0.05 s before its newer neighbour
// starts. size() when there is no chunk.
std::size_t ready_run_start(const std::vector<std::shared_ptr<const ChunkRecord>>& sorted);

// The ffmpeg command that makes one chunk from one recorded part.
std::vector<std::string> chunk_command(const std::string& ffmpeg,
                                       const std::filesystem::path& input,
                                       const std::filesystem::path& output);

class BroadcastBuffer {
 public:
  static constexpr std::uintmax_t kMaxChunkBytes = 4194304;

  // Sets up the state only. `wanted` is how long one warm keeps the worker
  // going (12 s); tests shorten it.
  explicit BroadcastBuffer(sessions::Store& store,
                           std::chrono::milliseconds wanted = std::chrono::seconds(12));
  // Ends a running worker as close does, then waits for it.
  ~BroadcastBuffer();
  BroadcastBuffer(const BroadcastBuffer&) = delete;
  BroadcastBuffer& operator=(const BroadcastBuffer&) = delete;

  // Wants the buffer for the next `wanted` and starts a worker for the
  // grant when none runs.
  void warm(const json::Value& grant) EXCLUDES(lock_, ended_mutex_);
  // The grant's servable session: the table's newest session when it is of
  // the grant's table and "starting" or "recording".
  std::optional<json::Value> current(const json::Value& grant) const;
  // Withdraws the wanted time and waits up to 22 s for the worker; once no
  // worker runs, the chunks are deleted.
  void close() EXCLUDES(lock_, ended_mutex_);
  // The WebM buffer manifest as the grant may see it.
  json::Value manifest(const json::Value& grant) const EXCLUDES(lock_);
  // The chunk file of `key`; ApiError 404 "Fragmento de transmisión no
  // disponible" when the grant may not have it.
  std::filesystem::path resolve(const json::Value& grant, const std::string& key) const
      EXCLUDES(lock_);

  // The latest worker's failure text, "" when none.
  std::string failure() const;
  const std::filesystem::path& root() const { return root_; }

 private:
  void run(const json::Value& grant);
  void pass(const std::string& sid);
  void produce(const std::string& sid, const std::string& key, const json::Value& part);
  void finish() EXCLUDES(lock_, ended_mutex_);
  // Deletes every kept chunk.
  void drop_parts() REQUIRES(lock_);
  void set_failure(std::string text);
  bool wanted() const;

  sessions::Store& store_;
  const double wanted_seconds_;
  const std::filesystem::path root_;
  mutable platform::Mutex lock_;
  std::map<std::string, std::shared_ptr<const ChunkRecord>> parts_ GUARDED_BY(lock_);
  bool running_ GUARDED_BY(lock_) = false;
  std::thread thread_ GUARDED_BY(lock_);
  std::atomic<double> wanted_until_{0};  // monotonic seconds
  std::atomic<std::shared_ptr<const std::string>> failure_;
  platform::Mutex ended_mutex_;
  platform::ConditionVariable ended_;
  bool worker_alive_ GUARDED_BY(ended_mutex_) = false;
};

}  // namespace zivora::table_lease
