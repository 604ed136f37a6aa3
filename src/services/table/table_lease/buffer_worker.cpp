// The chunk worker: passes over the newest minute of the recording, one
// transcode at a time, newest missing part first.
#include <regex>
#include <set>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "common/vp8_encoder.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "services/table/table_lease/broadcast_buffer.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_presence.h"
#include "shared/media/recorded_parts.h"

namespace zivora::table_lease {
namespace fs = std::filesystem;

namespace {

// Counted back from the end of the last recorded part, not from the clock, so the window stands
// still when the recording does.
constexpr double kWindowSeconds = 60;
constexpr std::size_t kWindowParts = 32;
constexpr auto kPassPause = std::chrono::milliseconds(150);
constexpr auto kTranscodeLimit = std::chrono::seconds(20);
// Well above kTranscodeLimit, so a file that a running transcode is still writing is too young for
// the stray sweep in pass().
constexpr auto kStrayAge = std::chrono::seconds(120);

class ProcessFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ProcessTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Only the kind of a failure reaches the Center, never its text.
std::string failure_kind() {
  try {
    throw;
  } catch (const ApiError&) {
    return "ApiError";
  } catch (const BufferRefusal&) {
    return "BufferRefusal";
  } catch (const ProcessFailed&) {
    return "ProcessFailed";
  } catch (const ProcessTimeout&) {
    return "ProcessTimeout";
  } catch (const sqlite::Error&) {
    return "DatabaseError";
  } catch (const OsError&) {
    return "OSError";
  } catch (const std::system_error&) {
    return "OSError";  // file-system errors among them
  } catch (const InvalidValue&) {
    return "ValueError";
  } catch (const TypeError&) {
    return "ValueError";
  } catch (const json::Value::exception&) {
    return "ValueError";
  } catch (...) {
    return "RuntimeError";
  }
}

// Covers both names produce() writes, finished and partial. The whole name must match, so the
// stray sweep leaves other files in the folder alone.
bool chunk_file_name(const std::string& name) {
  static const std::regex pattern(R"([a-f0-9]{24}\.(?:webm|partial\.webm))");
  return std::regex_match(name, pattern);
}

// Deletes a file; only its absence is no error.
void remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("no se pudo borrar", path, error);
  }
}

}  // namespace

std::vector<std::string> chunk_command(const std::string& ffmpeg, const fs::path& input,
                                       const fs::path& output) {
  // ffmpeg applies options to the next file named, so the decoding limits stand before `-i` and
  // the encoding options between the input and the output, which must come last. `-y` lets a
  // leftover partial file be overwritten, and `-nostdin` keeps ffmpeg from waiting for input.
  std::vector<std::string> argv = {
      ffmpeg, "-hide_banner",    "-loglevel", "error", "-nostdin",     "-y", "-threads",
      "2",    "-filter_threads", "1",         "-i",    input.string(), "-an"};
  for (std::string& argument : broadcast_webm_arguments()) argv.push_back(std::move(argument));
  argv.insert(argv.end(), {"-g", "25", "-pix_fmt", "yuv420p", output.string()});
  return argv;
}

// Expects the parts oldest first and keeps that order, pairing each part with its key. With a last
// end of 130, the limit is 70: a part ending at 70 is left out, one ending at 70.5 is kept whole
// even if it began earlier.
std::vector<std::pair<std::string, json::Value>> chunk_window(const std::string& sid,
                                                              const json::Value& recorded) {
  std::vector<std::pair<std::string, json::Value>> window;
  if (recorded.empty()) return window;
  const double last_end = recorded.back().at("end").get<double>();
  for (const json::Value& part : recorded) {
    if (part.at("end").get<double>() > last_end - kWindowSeconds) {
      window.emplace_back(chunk_key(sid, part.at("file").get<std::string>(),
                                    part.at("start").get<double>(), part.at("end").get<double>()),
                          part);
    }
  }
  // Short parts can overfill the minute; the oldest go first, so of 40 parts the first 8 are
  // dropped.
  if (window.size() > kWindowParts) window.erase(window.begin(), window.end() - kWindowParts);
  return window;
}

// The worker's whole life. Losing the grant or the session leaves the loop quietly, while an
// exception from any pass ends it with a recorded failure; both ways lead to finish().
void BroadcastBuffer::run(const json::Value& grant) {
  try {
    const double expires = grant.at("expires").get<double>();
    while (wanted() && !store_.stopping && expires > unix_now()) {
      const std::string gid = grant.at("id").get<std::string>();
      // The grant passed in is a snapshot, so the table is asked on every round; a revocation
      // takes effect before the next transcode.
      const bool granted = store_.db([&](sqlite::Connection& connection) {
        return connection
            .query_one("SELECT 1 FROM broadcast_grants WHERE id=? AND revoked=0 AND expires>?", gid,
                       unix_now())
            .has_value();
      });
      if (!granted) break;
      const std::optional<json::Value> session = current(grant);
      if (!session) break;
      pass(session->at("id").get<std::string>());
      std::this_thread::sleep_for(kPassPause);
    }
  } catch (...) {
    set_failure("No se pudo preparar el búfer de transmisión (" + failure_kind() + ")");
  }
  finish();
}

// Makes at most one chunk per call, so run() checks the grant again between transcodes and a newly
// recorded part gets ahead of older missing ones.
void BroadcastBuffer::pass(const std::string& sid) {
  json::Value recorded;
  try {
    recorded = store_.segments(sid);
  } catch (const media::DriveMissing&) {
    // The chunks made so far stay, and the manifest says why no more come.
    return;
  }
  const std::vector<std::pair<std::string, json::Value>> window = chunk_window(sid, recorded);
  std::set<std::string> wanted_keys;
  for (const auto& entry : window) wanted_keys.insert(entry.first);

  std::error_code error;
  // The link itself is examined, so a root that is a link is not swept, nor is a missing one.
  if (fs::is_directory(fs::symlink_status(root_, error))) {
    const auto cutoff = fs::file_time_type::clock::now() - kStrayAge;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (!chunk_file_name(entry.path().filename().string())) continue;
      std::error_code ignored;
      const auto modified = fs::last_write_time(entry.path(), ignored);
      // A file whose time cannot be read stays, and a failed removal is left for a later pass.
      if (!ignored && modified < cutoff) fs::remove(entry.path(), ignored);
    }
  }

  {
    platform::LockGuard guard(lock_);
    for (auto it = parts_.begin(); it != parts_.end();) {
      if (wanted_keys.count(it->first)) {
        ++it;
        continue;
      }
      // The file goes before its entry: if the removal throws, the entry still names the file, and
      // drop_parts() can try it again.
      remove_file(it->second->path);
      it = parts_.erase(it);
    }
  }

  // With parts A, B and C in the window and chunks for A and C ready, C is skipped, B is produced
  // and the pass ends.
  for (auto it = window.rbegin(); it != window.rend(); ++it) {
    if (!wanted() || store_.stopping) return;
    {
      // Held only for the lookup; produce() takes the same lock later, and ffmpeg may run for up
      // to 20 seconds.
      platform::LockGuard guard(lock_);
      if (parts_.count(it->first)) continue;
    }
    produce(sid, it->first, it->second);
    return;
  }
}

// Transcodes under a partial name, renames, then publishes the record in `parts_`. An exception
// here passes through pass() and ends the worker.
void BroadcastBuffer::produce(const std::string& sid, const std::string& key,
                              const json::Value& part) {
  fs::create_directory(root_);
  const fs::path final_path = root_ / (key + ".webm");
  const fs::path temporary = root_ / (key + ".partial.webm");
  if (store_.free_bytes(root_) < store_.minimum_free_bytes()) {
    throw BufferRefusal("Espacio insuficiente para el búfer");
  }
  const fs::path data = store_.config()->at("dataDir").get<std::string>();
  // Both names are registered before either file exists, so no chunk is on disk without its entry.
  media::register_derived(data, sid, final_path);
  media::register_derived(data, sid, temporary);
  if (media::purged(data, sid)) return;
  try {
    // Held through ffmpeg's run, which reads the part that was checked.
    const platform::RegularFile input =
        media::open_recorded_part(store_.media(sid), part.at("file").get<std::string>());
    const platform::RunResult result = platform::run(
        chunk_command(store_.binary(), input.path_for_children(), temporary), kTranscodeLimit);
    if (result.timed_out) throw ProcessTimeout("ffmpeg");
    if (result.exit_code != 0) throw ProcessFailed("ffmpeg");
    // The final name appears only once ffmpeg has succeeded, and both names share a folder, so the
    // rename copies nothing.
    fs::rename(temporary, final_path);
    const std::uintmax_t bytes = fs::file_size(final_path);
    if (bytes > kMaxChunkBytes) {
      fs::remove(final_path);
      throw BufferRefusal("Fragmento de transmisión demasiado grande");
    }
    // Asked again because the session may have been purged while ffmpeg ran; its chunk is then
    // deleted instead of published.
    if (media::purged(data, sid)) {
      remove_file(final_path);
    } else {
      auto record = std::make_shared<ChunkRecord>();
      record->key = key;
      record->start = part.at("start").get<double>();
      record->end = part.at("end").get<double>();
      record->bytes = fs::file_size(final_path);
      record->session_id = sid;
      record->path = final_path;
      platform::LockGuard guard(lock_);
      parts_[key] = std::move(record);
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);  // the first failure is the one that goes on
    throw;
  }
  // After the rename the partial file is normally gone, which remove_file() accepts.
  remove_file(temporary);
}

// Takes no lock itself; finish() calls it with `lock_` held. A file that cannot be deleted does
// not stop the rest, and its record goes all the same.
void BroadcastBuffer::drop_parts() {
  for (const auto& [key, record] : parts_) {
    std::error_code ignored;
    fs::remove(record->path, ignored);
  }
  parts_.clear();
}

void BroadcastBuffer::finish() {
  {
    platform::LockGuard guard(lock_);
    running_ = false;
    // A worker that ended by failure or by an expired grant keeps its chunks while they are still
    // wanted.
    if (store_.stopping || !wanted()) drop_parts();
  }
  {
    platform::LockGuard guard(ended_mutex_);
    // Cleared last, after the first lock is released, so whoever waits on `ended_` finds the
    // chunks already settled.
    worker_alive_ = false;
  }
  ended_.notify_all();
}

}  // namespace zivora::table_lease
