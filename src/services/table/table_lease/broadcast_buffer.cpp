/*
 * Starts and stops the chunk worker and serves the records it leaves in `parts_`. warm() pushes a
 * deadline forward and starts a thread when none runs; close() withdraws the deadline and waits.
 * The alive flag has its own mutex so that close() can wait without holding `lock_`. manifest()
 * and resolve() both go through current(), which limits them to the running session of the grant's
 * table, and both check that a chunk's file still exists.
 */
#include "services/table/table_lease/broadcast_buffer.h"

#include <algorithm>
#include <cmath>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/sha256.h"
#include "services/table/table_lease/center_capture.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_presence.h"

namespace zivora::table_lease {
namespace fs = std::filesystem;

namespace {

// Slightly longer than the 20 s bound of one transcode, which leaves a busy worker time to finish.
constexpr std::chrono::seconds kCloseWait{22};
constexpr double kGapLimit = 0.05;
constexpr const char* kNoChunk = "Fragmento de transmisión no disponible";

// With the error code given, a missing or unreachable file yields false and doesn't throw.
bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

}  // namespace

std::string chunk_key(const std::string& sid, const std::string& file, double start, double end) {
  // Depends on the arguments alone, so a part keeps its key from one worker to the next, while a
  // part whose end has moved gets a new one.
  return sha256_hex("broadcast-v1:" + sid + ":" + file + ":" + json::format_float(start) + ":" +
                    json::format_float(end))
      .substr(0, 24);
}

std::size_t ready_run_start(const std::vector<std::shared_ptr<const ChunkRecord>>& sorted) {
  std::size_t first = sorted.size();
  // For chunks 0-2, 2-4, 6-8 and 8.02-10 the newest is taken without a test, the gap of 0.02 lets
  // 6-8 in, and the gap of 2 stops the walk, so the result is 2. Overlapping chunks give a
  // negative gap and stay in the run.
  while (first > 0) {
    if (first < sorted.size() && sorted[first]->start - sorted[first - 1]->end > kGapLimit) break;
    --first;
  }
  return first;
}

// `failure_` starts with an empty string, not null, because failure() dereferences it without a
// test.
BroadcastBuffer::BroadcastBuffer(sessions::Store& store, std::chrono::milliseconds wanted)
    : store_(store),
      wanted_seconds_(std::chrono::duration<double>(wanted).count()),
      root_(fs::path(store.config()->at("dataDir").get<std::string>()) / "broadcast-buffer"),
      failure_(std::make_shared<const std::string>()) {}

BroadcastBuffer::~BroadcastBuffer() {
  close();
  std::thread last;
  {
    platform::LockGuard guard(lock_);
    // Taken out under the lock but joined after it is released, since a worker that is still
    // finishing needs `lock_` itself. close() may have timed out, and destroying a joinable
    // std::thread would end the process.
    last = std::move(thread_);
  }
  // A transcode is bounded at 20 s, and the worker stops right after it.
  if (last.joinable()) last.join();
}

std::string BroadcastBuffer::failure() const { return *failure_.load(); }

void BroadcastBuffer::set_failure(std::string text) {
  failure_.store(std::make_shared<const std::string>(std::move(text)));
}

bool BroadcastBuffer::wanted() const { return monotonic_now() < wanted_until_.load(); }

void BroadcastBuffer::warm(const json::Value& grant) {
  platform::LockGuard guard(lock_);
  // Set before the running test, so each call extends the time: warmed at 100 s and again at 110
  // s, the worker is wanted until 122 s. It must also precede the thread's start, or a new worker
  // could find itself unwanted.
  wanted_until_ = monotonic_now() + wanted_seconds_;
  // A running worker keeps the grant it was started with; the one given here is then ignored.
  if (running_) return;
  set_failure("");
  running_ = true;
  // The previous worker has finished its work under this lock; it only has
  // to leave its thread.
  if (thread_.joinable()) thread_.join();
  {
    // Raised before the thread starts; set afterwards, it could overwrite the end of a worker that
    // finished quickly and leave close() waiting for nothing.
    platform::LockGuard alive(ended_mutex_);
    worker_alive_ = true;
  }
  // The grant is captured by value because the caller's reference may be gone while the worker
  // runs. The join above is needed, as assigning to a joinable std::thread ends the process.
  thread_ = std::thread([this, grant] { run(grant); });
}

std::optional<json::Value> BroadcastBuffer::current(const json::Value& grant) const {
  CenterCapture* capture = CenterCapture::of(store_);
  std::optional<json::Value> session = capture ? capture->current() : std::nullopt;
  if (!session || session->at("table_id") != grant.at("table_id")) return std::nullopt;
  const std::string& status = session->at("status").get_ref<const std::string&>();
  if (status != "starting" && status != "recording") return std::nullopt;
  return session;
}

void BroadcastBuffer::close() {
  wanted_until_ = 0;
  {
    platform::UniqueLock guard(ended_mutex_);
    // On a timeout the chunks stay, because the worker may still be using them.
    if (!ended_.wait_for(guard, kCloseWait,
                         [this]() REQUIRES(ended_mutex_) { return !worker_alive_; }))
      return;
  }
  // A worker that ended while still wanted (its session over) kept its
  // chunks, which nothing may serve now.
  platform::LockGuard guard(lock_);
  // Tested again because warm() may have started a new worker between the end of the wait and this
  // lock.
  if (!running_) drop_parts();
}

json::Value BroadcastBuffer::manifest(const json::Value& grant) const {
  const std::optional<json::Value> session = current(grant);
  if (!session) {
    // This short form has neither `latestRecordedEnd` nor `error`, so a reader must not count on
    // them without a session.
    return {{"version", 1},
            {"sessionId", nullptr},
            {"segments", json::Value::array()},
            {"readySeconds", 0}};
  }
  const std::string sid = session->at("id").get<std::string>();
  std::vector<std::shared_ptr<const ChunkRecord>> kept;
  {
    platform::LockGuard guard(lock_);
    for (const auto& [key, record] : parts_) {
      // A record whose file has gone is left out, which can open a gap and shorten the ready run.
      if (record->session_id == sid && regular_file(record->path)) kept.push_back(record);
    }
  }
  // The map is ordered by key, a hash, so it says nothing about time, and ready_run_start() needs
  // the chunks sorted by start.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a->start < b->start; });
  const std::size_t first = ready_run_start(kept);
  json::Value segments = json::Value::array();
  for (std::size_t i = first; i < kept.size(); ++i) {
    segments.push_back({{"key", kept[i]->key},
                        {"start", kept[i]->start},
                        {"end", kept[i]->end},
                        {"bytes", kept[i]->bytes}});
  }
  json::Value recorded = json::Value::array();
  std::string problem = failure();
  try {
    recorded = store_.segments(sid);
  } catch (const media::DriveMissing& missing) {
    // The chunks made before it went are still served.
    problem = missing.message();
  }
  json::Value answer = json::Value::object();
  answer["version"] = 1;
  answer["sessionId"] = sid;
  answer["segments"] = std::move(segments);
  // When the drive is missing, `recorded` stays empty and this is 0 even though `segments` may
  // hold chunks.
  answer["latestRecordedEnd"] = recorded.empty() ? json::Value(0) : recorded.back().at("end");
  // Rounded to milliseconds: a run from 10.0 to 15.9996 gives 6.0.
  answer["readySeconds"] =
      first < kept.size()
          ? json::Value(std::round((kept.back()->end - kept[first]->start) * 1000.0) / 1000.0)
          : json::Value(0);
  answer["error"] = problem;
  return answer;
}

fs::path BroadcastBuffer::resolve(const json::Value& grant, const std::string& key) const {
  const std::optional<json::Value> session = current(grant);
  std::shared_ptr<const ChunkRecord> record;
  {
    platform::LockGuard guard(lock_);
    const auto found = parts_.find(key);
    if (found != parts_.end()) record = found->second;
  }
  // Every reason for refusal gives the same 404. The purge test refuses a session's chunk even
  // while its file is still on disk.
  if (!session || !record || record->session_id != session->at("id").get<std::string>() ||
      !regular_file(record->path) ||
      media::purged(store_.config()->at("dataDir").get<std::string>(), record->session_id)) {
    throw ApiError(404, kNoChunk);
  }
  return record->path;
}

}  // namespace zivora::table_lease
