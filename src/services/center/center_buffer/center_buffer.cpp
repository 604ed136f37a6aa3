/*
 * Keeps each table's copy and replay record in maps guarded by `lock_`, answers the playback
 * controls from them and deletes the files that nothing in them needs any longer. A replay record
 * stores a position and the monotonic time it held at, so command() and overlay() compute the
 * current position instead of a timer advancing it. Ending a replay raises the table's generation,
 * which makes a worker still preparing it out of date. Discarding changes the maps first and then
 * calls prune(), which reads them to decide what stays on disk.
 */
#include "services/center/center_buffer/center_buffer.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/random.h"
#include "contract/center_link/center_error.h"
#include "services/center/center_buffer/buffer_names.h"

namespace zivora::center {
namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr double kFreshSeconds = 9.0;

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The record's playback position now, not limited to the clip.
double playback(const Value& record, double now) {
  const double position = record.value("position", 0.0);
  if (record.value("paused", true)) return position;
  return position + (now - record.value("anchor", now)) * record.value("rate", 1.0);
}

double limited(double position, const Value& record) {
  return std::max(0.0, std::min(record.value("duration", 0.0), position));
}

// symlink_status does not follow links, so a link to a folder is no real folder and prune() never
// walks through one.
bool real_folder(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

}  // namespace

// `root_` reads `owner_`, not the moved-from parameter, and so relies on `owner_` being declared
// before it. An absolute root keeps the paths built on it independent of the working directory.
CenterBuffer::CenterBuffer(BufferOwner owner, JsonRequest json_request, fs::path ffmpeg)
    : owner_(std::move(owner)),
      json_(std::move(json_request)),
      ffmpeg_(std::move(ffmpeg)),
      root_(fs::weakly_canonical(fs::absolute(owner_.directory / "buffer-v1"))),
      instance_(hex(random_bytes(12))) {}

CenterBuffer::~CenterBuffer() { join_workers(); }

// The list is swapped out so that `workers_lock_` is free during the joins, which may last as long
// as a job. A second call, as by the destructor after close(), finds the list empty.
void CenterBuffer::join_workers() {
  std::vector<Worker> workers;
  {
    platform::LockGuard guard(workers_lock_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

// The first generation of a table is 1. Discarding leaves the count in place, so a later replay
// never reuses the number of an earlier one.
std::uint64_t CenterBuffer::raise_generation(const std::string& rid) { return ++generation_[rid]; }

double CenterBuffer::available(const std::string& rid) {
  platform::LockGuard guard(lock_);
  return available_locked(rid);
}

double CenterBuffer::available_locked(const std::string& rid) {
  const auto found = buffers_.find(rid);
  if (found == buffers_.end() || found->second.parts.empty()) return 0;
  if (monotonic_now() - found->second.at >= kFreshSeconds) return 0;
  // The parts run oldest first: chunks 12 to 16 and 16 to 20 give 8 seconds.
  return std::max(0.0, found->second.parts.back().end - found->second.parts.front().start);
}

bool CenterBuffer::holds(const std::string& rid, std::int64_t seconds) {
  platform::LockGuard guard(lock_);
  return holds_locked(rid, seconds);
}

bool CenterBuffer::holds_locked(const std::string& rid, std::int64_t seconds) {
  // A request for 60 seconds is met by 15 buffered ones, a request for 10 needs all 10.
  return available_locked(rid) >= static_cast<double>(std::min<std::int64_t>(seconds, 15));
}

bool CenterBuffer::capable(const std::string& rid) {
  platform::LockGuard guard(lock_);
  return capabilities_.contains(rid);
}

bool CenterBuffer::ready(const std::string& rid, const std::string& cid) {
  platform::LockGuard guard(lock_);
  const auto found = states_.find(rid);
  if (found == states_.end()) return false;
  Value& record = found->second;
  // Clearing "awaiting" below makes a repeated report for the same clip return false, so it cannot
  // restart the clock.
  if (record.value("clipId", Value()) != cid || !record.value("awaiting", false)) return false;
  const double now = monotonic_now();
  record["awaiting"] = false;
  record["paused"] = false;
  // Playback counts from this moment, so the time spent preparing and loading does not eat into
  // the clip.
  record["anchor"] = now;
  record["playbackReadyMs"] =
      static_cast<std::int64_t>(std::llround((now - record.value("started", now)) * 1000.0));
  return true;
}

std::optional<fs::path> CenterBuffer::file(const std::string& rid, const std::string& cid) {
  platform::LockGuard guard(lock_);
  const auto found = states_.find(rid);
  if (found == states_.end() || found->second.value("clipId", Value()) != cid) return std::nullopt;
  // A replay that ended with a reason has no "path", because drop_replay() replaces the whole
  // record.
  if (!found->second.contains("path")) return std::nullopt;
  return fs::path(found->second["path"].get<std::string>());
}

bool CenterBuffer::command(const std::string& rid, const std::string& name, const Value& value) {
  platform::LockGuard guard(lock_);
  const auto found = states_.find(rid);
  if (found == states_.end() || found->second.empty()) return false;
  Value& record = found->second;
  // Handled before the busy test, so the operator can leave a replay that is still being prepared;
  // the raised generation keeps its worker from publishing the clip. The clip id stays, so "play"
  // can bring a finished clip back.
  if (name == "live") {
    raise_generation(rid);
    record["mode"] = "live";
    record["busy"] = false;
    record["error"] = "";
    record["paused"] = true;
    record["awaiting"] = false;
    return true;
  }
  const Value clip = record.value("clipId", Value());
  if (record.value("busy", false))
    throw center_link::CenterError(409, "Espera a que termine la preparación");
  // A replay that ended without a clip is none to drive: the table runs it.
  if (!clip.is_string() || clip.get<std::string>().empty()) return false;
  const double now = monotonic_now();
  const double duration = record.value("duration", 0.0);
  // Checked before the record moves, so a refusal changes nothing.
  if (name == "seek" && (!value.is_number() || !std::isfinite(value.get<double>())))
    throw center_link::CenterError(422, "Posición inválida");
  if (name == "rate") {
    const bool known = value.is_number() && [&] {
      const double rate = value.get<double>();
      return rate == 0.25 || rate == 0.5 || rate == 1.0 || rate == 2.0;
    }();
    if (!known) throw center_link::CenterError(422, "Velocidad inválida");
  }
  // The time played so far is settled at the old rate before anything changes. From position 2.0,
  // four seconds at 0.5 give 4.0, and a new rate of 2.0 counts only from there; without this step
  // it would apply to those four seconds too.
  record["position"] = limited(playback(record, now), record);
  record["anchor"] = now;
  if (name == "pause" || name == "play") {
    // Playing a clip that has reached its end starts it again from the beginning.
    if (name == "play" && record["position"].get<double>() >= duration) record["position"] = 0.0;
    record["paused"] = name == "pause";
    record["mode"] = "clip";
    record["awaiting"] = false;
  } else if (name == "seek") {
    record["position"] = std::max(0.0, std::min(duration, value.get<double>()));
  } else if (name == "rate") {
    record["rate"] = value.get<double>();
  } else {
    return false;
  }
  // This counts changes within the record. The table's generation stays as it is, so a pause or
  // seek does not end the replay.
  record["revision"] = record.value("revision", std::int64_t{0}) + 1;
  return true;
}

Value CenterBuffer::overlay(const std::string& rid, const Value& remote) {
  // Must come before the lock below: discard(), available() and capable() each take `lock_`
  // themselves. Only an explicit false ends the replay; a missing "active" changes nothing.
  if (remote.is_object() && remote.contains("recording") && remote["recording"].is_object()) {
    const Value& recording = remote["recording"];
    if (recording.contains("active") && recording["active"] == false) discard(rid, kRecordingEnded);
  }
  Value result = remote.is_object() ? remote : Value::object();
  result["bufferReadySeconds"] = std::round(available(rid) * 10.0) / 10.0;
  result["bufferVersion"] = capable(rid) ? 1 : 0;
  platform::LockGuard guard(lock_);
  const auto found = states_.find(rid);
  if (found == states_.end()) return result;
  const Value& record = found->second;
  const double now = monotonic_now();
  // Kept unlimited for the end test below, while the reported position is limited to the clip.
  const double p = playback(record, now);
  // The record's fields replace the table's of the same name. The file path and the two monotonic
  // times stay out, as they mean something only inside this process.
  for (const auto& [name, entry] : record.items())
    if (name != "path" && name != "anchor" && name != "started") result[name] = entry;
  result["instanceId"] = instance_;
  result["position"] = limited(p, record);
  result["preparationSeconds"] =
      record.value("busy", false)
          ? static_cast<std::int64_t>(std::floor(now - record.value("started", now)))
          : 0;
  // Only the answer turns live; the record keeps its mode and clip. With a duration of 20.0 and a
  // computed position of 20.3, the answer is position 20.0, live and paused.
  if (record.value("mode", "") == "clip" && p >= record.value("duration", 0.0)) {
    result["mode"] = "live";
    result["paused"] = true;
  }
  return result;
}

void CenterBuffer::close() {
  {
    platform::LockGuard guard(workers_lock_);
    closed_ = true;
  }
  // Each ends within its current table call or ffmpeg's limit: no replay
  // is still under way once the Center gives its tables back.
  join_workers();
  platform::LockGuard guard(lock_);
  // The ids are gathered first because discard_locked() erases from both maps, which would
  // invalidate an iterator over them. The set also merges a table found in both.
  std::set<std::string> tables;
  for (const auto& [rid, record] : states_) tables.insert(rid);
  for (const auto& [rid, copy] : buffers_) tables.insert(rid);
  for (const std::string& rid : tables) discard_locked(rid);
}

// Deletes no files; the clip's folder stays until a later prune() finds that no record names it.
void CenterBuffer::discard_replay(const std::string& rid) {
  platform::LockGuard guard(lock_);
  states_.erase(rid);
  raise_generation(rid);
}

void CenterBuffer::discard(const std::string& rid, const char* reason) {
  platform::LockGuard guard(lock_);
  discard_locked(rid, reason);
}

// prune() comes last because it spares whatever the maps still name.
void CenterBuffer::discard_locked(const std::string& rid, const char* reason) {
  buffers_.erase(rid);
  drop_replay(rid, reason);
  prune(rid);
}

void CenterBuffer::drop_replay(const std::string& rid, const char* reason) {
  // Raised even when there is no record, so that work begun under an earlier generation is out of
  // date either way.
  const std::uint64_t revision = raise_generation(rid);
  const auto found = states_.find(rid);
  if (found == states_.end()) return;
  if (!reason) {
    states_.erase(found);
    return;
  }
  // The operator did not end it: the control page says why it did.
  found->second = Value{{"mode", "live"}, {"busy", false},        {"error", reason},
                        {"paused", true}, {"position", 0.0},      {"duration", 0.0},
                        {"rate", 1.0},    {"revision", revision}, {"clipId", nullptr}};
}

void CenterBuffer::discard_others(const std::set<std::string>& kept) {
  platform::LockGuard guard(lock_);
  std::error_code error;
  // Goes by the folders on disk, which also reaches tables left from an earlier run that the maps
  // do not know. A missing root gives an empty loop.
  for (const fs::directory_entry& entry : fs::directory_iterator(root_, error)) {
    const std::string rid = entry.path().filename().string();
    if (!kept.contains(rid)) discard_locked(rid);
  }
}

void CenterBuffer::prune(const std::string& rid) {
  // Only names this buffer makes are ever deleted; a table id that is not
  // one cannot name a folder of ours.
  if (!uuid_text(rid)) return;
  const fs::path table = root_ / rid;
  if (!real_folder(table)) return;
  // Stays empty when the table has no copy; every session name then differs from it and all
  // session folders are swept.
  std::optional<std::string> session;
  if (const auto copy = buffers_.find(rid); copy != buffers_.end())
    session = copy->second.session_id;
  std::optional<fs::path> clip_folder;
  if (const auto state = states_.find(rid);
      state != states_.end() && state->second.contains("path"))
    clip_folder = fs::path(state->second["path"].get<std::string>()).parent_path();

  for (const fs::directory_entry& entry : fs::directory_iterator(table)) {
    const fs::path folder = entry.path();
    if (!real_folder(folder)) continue;
    const std::string name = folder.filename().string();
    std::error_code error;
    if (name.starts_with("job-") && uuid_text(name.substr(4))) {
      // A job under way is known only by `active_jobs_`, since its record gets a path once the
      // clip is published. After that the record's path protects the folder.
      if (active_jobs_.contains(folder) || folder == clip_folder) continue;
      for (const fs::directory_entry& file : fs::directory_iterator(folder, error)) {
        if (fs::symlink_status(file.path(), error).type() != fs::file_type::regular) continue;
        const std::string file_name = file.path().filename().string();
        const std::string stem = file.path().stem().string();
        // Any other file is left alone, and its folder then stays too because it is not empty.
        const bool known =
            file_name == "parts.txt" || file_name == "error.log" ||
            (file.path().extension() == ".webm" && (is_digits(stem) || uuid_text(stem)));
        if (known) remove_quietly(file.path());
      }
    } else if (session_text(name) && name != session) {
      for (const fs::directory_entry& file : fs::directory_iterator(folder, error)) {
        const std::string file_name = file.path().filename().string();
        // The lengths are the 24 digits of the key plus ".webm" (29) or ".partial.webm" (37), so a
        // name with anything in between does not match.
        const bool chunk = (file_name.size() == 29 && file_name.ends_with(".webm") &&
                            key_text(file_name.substr(0, 24))) ||
                           (file_name.size() == 37 && file_name.ends_with(".partial.webm") &&
                            key_text(file_name.substr(0, 24)));
        if (chunk) remove_quietly(file.path());
      }
    }
    // Succeeds only for an empty folder.
    remove_quietly(folder);
  }
  // A table with neither copy nor replay keeps no folder.
  if (!buffers_.contains(rid) && !states_.contains(rid)) remove_quietly(table);
}

}  // namespace zivora::center
