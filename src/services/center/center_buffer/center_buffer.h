#pragma once
// The Center's own copy of each prepared table's rolling WebM buffer, in
// "buffer-v1" of its data folder, and the quick replays the Center plays
// from its own disk: a synchronisation downloads the chunks it lacks; a
// replay is either cut from the copy (its window copied into a private job
// folder that a worker joins with ffmpeg by stream copy) or cut by the table
// and its clip brought into such a folder, so that the output loads it here
// whatever the table's link; the playback controls drive a replay record
// that the Center lays over the table's own state, and a replay that ends
// without a clip says why in it.
//
// `lock_` is never held across a network transfer or ffmpeg, but is held
// across a replay's chunk copies (at most 32 MiB), so no sweep or prune
// meets them half done. The Center's lock is always taken before this one.
// Replays are prepared on workers of their own; once closed, the buffer
// starts none and close() waits for those under way.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/http_headers.h"
#include "common/json.h"
#include "contract/center_link/table_connection.h"
#include "platform/mutex.h"

namespace zivora::center {

// What the buffer takes of the Center: its data folder, its connection to a
// table (checked against the Center's permissions), its source test
// (throws when the table is no longer paired) and, with the media bridge,
// the headers of one chunk request and whether the bridge's channel to the
// table still holds. Every function may be empty.
struct BufferOwner {
  std::filesystem::path directory;
  std::function<std::unique_ptr<center_link::TableConnection>(const json::Value& row,
                                                              double timeout)>
      connection;
  std::function<void(const std::string& id)> source;
  std::function<http::Headers(const json::Value& row, const std::string& relative,
                              const http::Headers& headers)>
      headers;
  std::function<bool(const json::Value& row)> lease_valid;
};

// The Center's JSON call to a table: (base, path, body, token, timeout).
using JsonRequest = std::function<json::Value(const std::string& base, const std::string& path,
                                              const std::optional<json::Value>& body,
                                              const std::string& token, double timeout)>;

// The ffmpeg of the Center's replay jobs: "ffmpeg" in the program folder when
// that is a file, else the system's.
std::filesystem::path replay_ffmpeg();

// The text of a number for ffmpeg: its shortest round-trip digits in fixed
// notation, never an exponent.
std::string fixed_seconds(double value);

class CenterBuffer {
 public:
  static constexpr std::uintmax_t kMaxChunkBytes = 4194304;
  static constexpr std::uintmax_t kMaxBufferBytes = 33554432;

  // Touches no file. `ffmpeg` replaces replay_ffmpeg() (tests).
  CenterBuffer(BufferOwner owner, JsonRequest json_request, std::filesystem::path ffmpeg = {});
  // Waits for the running replay jobs (each ends within ffmpeg's 10 s).
  ~CenterBuffer();
  CenterBuffer(const CenterBuffer&) = delete;
  CenterBuffer& operator=(const CenterBuffer&) = delete;

  // Buffered seconds of a fresh copy (installed less than 9 s ago), else 0.
  double available(const std::string& rid) EXCLUDES(lock_);
  // Whether the copy can serve a replay of `seconds`: it is fresh and holds
  // at least the smaller of `seconds` and 15 s.
  bool holds(const std::string& rid, std::int64_t seconds) EXCLUDES(lock_);
  // Whether a replay of the last `seconds` cut from the copy now would be
  // the one asked for. The copy is first brought up to date as a
  // preparation does (sync); it serves when it then spans all of it and
  // ends at most one chunk before the table's latest recorded end that its
  // manifest gave. False too when that synchronisation fails: the table
  // then cuts the replay.
  bool serves(const json::Value& row, const std::string& token, std::int64_t seconds)
      EXCLUDES(lock_);
  // Whether a manifest of that table was ever accepted.
  bool capable(const std::string& rid) EXCLUDES(lock_);

  // Brings the table's copy up to date with its manifest; one at a time for
  // each table. CenterError for every refusal of the table's answers; other
  // failures pass.
  void sync(const json::Value& row, const std::string& token) EXCLUDES(lock_);

  // Starts a replay of the last `seconds` of the table's copy as it stands;
  // the cut runs on a worker of its own. CenterError 409, 422, 429 or 503
  // (closed) before anything changes; a failed copy passes on after marking
  // the record.
  void start(const json::Value& row, std::int64_t seconds) EXCLUDES(lock_, workers_lock_);
  // Prepares a replay of the last `seconds` (5 to 120) on a worker of its
  // own and returns at once: the copy is first brought up to date, and the
  // replay is cut from it when it then serves (serves()), else the table
  // cuts it and its clip is brought here. The record is busy meanwhile and
  // tells the reason when the replay ends without a clip. CenterError 429
  // or 503 (closed) before anything changes.
  void prepare(const json::Value& row, const std::string& token, std::int64_t seconds)
      EXCLUDES(lock_, workers_lock_);
  // The output page's report that it loaded clip `cid`: true once.
  bool ready(const std::string& rid, const std::string& cid) EXCLUDES(lock_);
  // The file of the table's current clip `cid`, if it is that.
  std::optional<std::filesystem::path> file(const std::string& rid, const std::string& cid)
      EXCLUDES(lock_);

  // A playback command on the Center's own replay of the table; false when
  // there is none (the table then runs the command) or the command is none
  // of "live", "pause", "play", "seek" and "rate". `value` is null when
  // omitted.
  bool command(const std::string& rid, const std::string& name, const json::Value& value)
      EXCLUDES(lock_);
  // The table's reported state with the Center's buffer figures and, while
  // the Center plays a replay of its own, that replay over the table's.
  json::Value overlay(const std::string& rid, const json::Value& remote) EXCLUDES(lock_);
  // Marks the buffer closed, waits for the replays under way (each within
  // its own table call or ffmpeg's limit) and drops every table's copy and
  // replay.
  void close() EXCLUDES(lock_, workers_lock_);

  // Forgets the table's replay.
  void discard_replay(const std::string& rid) EXCLUDES(lock_);
  // Forgets the table's copy and replay and deletes their files. With a
  // `reason` the table's replay, if any, stays as one that ended without a
  // clip for that reason.
  void discard(const std::string& rid, const char* reason = nullptr) EXCLUDES(lock_);
  // Discards every table folder of the buffer whose table is not in `kept`.
  void discard_others(const std::set<std::string>& kept) EXCLUDES(lock_);

  const std::filesystem::path& root() const { return root_; }
  const std::string& instance() const { return instance_; }

 private:
  struct Chunk {
    std::string key;
    double start = 0;
    double end = 0;
    std::filesystem::path path;
  };
  struct Copy {
    std::string session_id;
    std::vector<Chunk> parts;
    double at = 0;
    // Where the table's recording ended, as the manifest of this copy said.
    double recorded_end = 0;
  };

  // Why a replay ended without a clip when the table's recording did.
  static constexpr const char* kRecordingEnded =
      "La mesa dejó de grabar; la repetición terminó sin clip.";
  static constexpr const char* kNewRecording =
      "La mesa empezó otra grabación; la repetición terminó sin clip.";

  // The steps of `sync`.
  struct Listing;
  // The manifest's segments as chunks with their byte sizes, and where the
  // recording ends; CenterError 502 for a segment out of bounds.
  static Listing listed_chunks(const json::Value& manifest);
  // The chunks whole on disk, fetching the missing ones newest first within
  // the byte cap and the download window: from the first one still missing
  // the copy ends, oldest first. `kept` gathers every whole file.
  std::vector<Chunk> fetch_newest(const json::Value& row, const std::string& token,
                                  const Listing& listing, const std::filesystem::path& folder,
                                  std::set<std::filesystem::path>& kept);
  // CenterError 502 for a gap of video between two chunks.
  static void require_continuous(const std::vector<Chunk>& held);
  // Installs the table's copy and deletes the folder's files outside it.
  void install(const std::string& rid, const std::string& sid, std::vector<Chunk> held,
               double recorded_end, const std::filesystem::path& folder,
               const std::set<std::filesystem::path>& kept) EXCLUDES(lock_);
  void download(const json::Value& row, const std::string& token, const std::string& key,
                std::uintmax_t bytes, const std::filesystem::path& file);

  // The steps of a replay (replay_job.cpp, table_replay.cpp).
  // A replay's window of chunks copied into its job folder, for mux().
  struct Job {
    std::string rid;
    std::uint64_t revision = 0;
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path folder;
    double offset = 0;
    double duration = 0;
  };
  // Refusals before anything changes: 503 once closed, 429 without a free
  // job slot; then the table's busy record of a new generation, whose
  // number it returns.
  std::uint64_t begin_replay(const std::string& rid, std::int64_t seconds) REQUIRES(lock_);
  // Runs `work` on a worker of its own; CenterError 503 once closed.
  void launch(std::function<void()> work) EXCLUDES(workers_lock_);
  // The copy's last `seconds` copied into a new job folder.
  Job copy_window(const std::string& rid, std::int64_t seconds, std::uint64_t revision)
      REQUIRES(lock_);
  // A new job folder of the table's, kept from prunes until ended.
  std::filesystem::path open_job(const std::string& rid) REQUIRES(lock_);
  void end_job(const std::string& rid, const std::filesystem::path& folder) EXCLUDES(lock_);
  // The body of prepare()'s worker.
  void prepare_replay(const json::Value& row, const std::string& token, std::int64_t seconds,
                      std::uint64_t revision) EXCLUDES(lock_);
  void mux(const Job& job) EXCLUDES(lock_);
  // The table cuts the replay and its clip is brought into a job folder.
  void cut_by_table(const json::Value& row, const std::string& token, std::int64_t seconds,
                    std::uint64_t revision) EXCLUDES(lock_);
  // The table's state once its replay has ended; nothing when the replay
  // was overtaken here or the buffer closed meanwhile.
  std::optional<json::Value> table_replay_end(const std::string& rid, std::uint64_t revision,
                                              const std::string& address, const std::string& token,
                                              const json::Value& asked) EXCLUDES(lock_);
  // The table's clip `cid` written to `file`; false when the replay was
  // overtaken or the buffer closed meanwhile.
  bool fetch_clip(const json::Value& row, const std::string& token, const std::string& cid,
                  const std::filesystem::path& file, std::uint64_t revision) EXCLUDES(lock_);
  // Whether a replay of this generation is still the table's and the
  // buffer still open.
  bool current(const std::string& rid, std::uint64_t revision) REQUIRES(lock_);
  bool still_current(const std::string& rid, std::uint64_t revision) EXCLUDES(lock_);
  // The replay's clip, ready for the output, when it is still current.
  void publish(const std::string& rid, std::uint64_t revision, const std::filesystem::path& clip,
               const std::string& cid, double duration) REQUIRES(lock_);
  // The replay ended without a clip, for `reason`, when it is still current.
  void end_without_clip(const std::string& rid, std::uint64_t revision, const std::string& reason)
      EXCLUDES(lock_);
  // What the public functions of the same names answer, under lock_.
  double available_locked(const std::string& rid) REQUIRES(lock_);
  bool holds_locked(const std::string& rid, std::int64_t seconds) REQUIRES(lock_);
  void discard_locked(const std::string& rid, const char* reason = nullptr) REQUIRES(lock_);
  // Ends the table's replay: forgotten, or with a `reason` kept as one that
  // ended without a clip.
  void drop_replay(const std::string& rid, const char* reason) REQUIRES(lock_);
  void join_workers() EXCLUDES(workers_lock_);
  // Deletes what neither the copy nor the replay of the table still needs.
  void prune(const std::string& rid) REQUIRES(lock_);
  std::uint64_t raise_generation(const std::string& rid) REQUIRES(lock_);

  const BufferOwner owner_;
  const JsonRequest json_;
  const std::filesystem::path ffmpeg_;
  const std::filesystem::path root_;
  const std::string instance_;

  platform::Mutex lock_;
  std::map<std::string, Copy> buffers_ GUARDED_BY(lock_);
  std::set<std::string> capabilities_ GUARDED_BY(lock_);
  std::map<std::string, json::Value> states_ GUARDED_BY(lock_);
  std::map<std::string, std::uint64_t> generation_ GUARDED_BY(lock_);
  std::set<std::filesystem::path> active_jobs_ GUARDED_BY(lock_);
  // One lock per table, held through its synchronisation, which a
  // preparation and a replay command may both start; taken before lock_.
  std::map<std::string, platform::Mutex> syncing_ GUARDED_BY(lock_);
  // Set under workers_lock_, so that no worker is launched after close()
  // took the list of those to wait for.
  std::atomic<bool> closed_{false};
  std::counting_semaphore<2> jobs_{2};

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  platform::Mutex workers_lock_;
  // Ended workers are joined at the next start, so their threads do not add
  // up over a long evening.
  std::vector<Worker> workers_ GUARDED_BY(workers_lock_);
};

}  // namespace zivora::center
