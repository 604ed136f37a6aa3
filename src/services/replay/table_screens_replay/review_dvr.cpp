/*
 * Converts recorded parts into uniform MPEG-TS copies in a cache folder and writes the playlist
 * that names them. prepare() makes one copy; warm() and ahead() leave wishes for one worker per
 * session, which calls prepare() for what is missing and then prunes the folder. Names come from
 * key(), so playlist() can list copies before they exist, and resolve() finds them through
 * prepared_. lock_ guards prepared_, the wish lists and the set of workers, while encoding_ lets
 * one conversion run at a time.
 */
#include "services/replay/table_screens_replay/review_dvr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "common/problem_log.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/temporary_files.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/replay_core/replay_error.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_space.h"
#include "shared/media/recorded_parts.h"

namespace zivora::table_screens_replay {
namespace fs = std::filesystem;
namespace {

constexpr double kWarmSeconds = 90;
constexpr double kKeepSeconds = 120;
constexpr double kOldSeconds = 600;
constexpr std::uintmax_t kFolderBudget = 256ull * 1024 * 1024;
constexpr std::chrono::seconds kConversionLimit{10};
constexpr std::chrono::seconds kCloseWait{2};
constexpr std::chrono::milliseconds kYield{10};

// Stays in the target's folder, so the final rename does not cross file systems, and ends in the
// suffix that the constructor sweeps away: "ab.ts" becomes "ab.partial.ts".
fs::path partial_of(const fs::path& target) {
  return target.parent_path() / (target.stem().string() + ".partial.ts");
}

}  // namespace

ReviewDVR::ReviewDVR(TableReview& review) : root(review.cache / "dvr"), review_(review) {
  // As the review's cache: a conversion killed before its rename.
  platform::sweep_temporaries(root, platform::kStaleTemporary,
                              [](std::string_view name) { return name.ends_with(".partial.ts"); });
}

ReviewDVR::~ReviewDVR() { stopping_ = true; }

// The part's bounds go into the hash, so a part whose start or end changes gets a new copy under a
// new name. The leading text does the same for all copies at once: after a change to the
// conversion it must change too, or old copies would still be used.
std::string ReviewDVR::key(const std::string& sid, const RecordedPart& part) {
  const std::string text = "dvr-v3:" + sid + ":" + part.file + ":" +
                           json::format_float(part.start) + ":" + json::format_float(part.end);
  return sha256_hex(text).substr(0, 24);
}

fs::path ReviewDVR::path(const std::string& sid, const RecordedPart& part) const {
  return root / (key(sid, part) + ".ts");
}

fs::path ReviewDVR::prepare(const std::string& sid, const RecordedPart& part) {
  return prepare(sid, part, false);
}

fs::path ReviewDVR::prepare(const std::string& sid, const RecordedPart& part, bool for_worker) {
  const fs::path target = path(sid, part);
  {
    platform::LockGuard guard(lock_);
    // Registered before the file exists. resolve() also looks for the file, so until the rename it
    // still answers 404.
    prepared_[target.stem().string()] = {sid, target};
  }
  // A part converted before was registered then: it needs no turn behind
  // the conversion under way.
  std::error_code error;
  if (fs::is_regular_file(target, error)) {
    review_.require_media(sid);
    return target;
  }
  // asked_ counts the direct requests waiting for a turn. A worker holds back while there are any,
  // without holding encoding_, so a screen that waits for a part goes ahead of the copies made in
  // advance.
  if (for_worker) {
    while (asked_ > 0 && !stopping_) std::this_thread::sleep_for(kYield);
  } else {
    ++asked_;
  }
  platform::LockGuard encoding(encoding_);
  if (!for_worker) --asked_;
  // The wait for the turn may have been long, so the session is checked again once it ends.
  review_.require_media(sid);
  const fs::path temporary = partial_of(target);
  media::register_derived(review_.data, sid, target);
  media::register_derived(review_.data, sid, temporary);
  // Repeated because the session may have been purged between the check above and the registration
  // of the two files.
  review_.require_media(sid);
  // Another caller may have finished the same part while this one waited for encoding_.
  if (fs::is_regular_file(target, error)) return target;
  if (stopping_) throw review_.error(503, "Reproducción reiniciándose");
  fs::create_directories(root);
  if (media::volume_room(root).free < media::minimum_free_bytes(review_.replay.config))
    throw review_.error(409, "Espacio insuficiente para preparar la repetición");
  std::optional<platform::RegularFile> source;
  try {
    // Held through ffmpeg's run, which reads the part that was checked.
    source = media::open_recorded_part(review_.replay.session_dir(sid), part.file);
  } catch (const ApiError&) {
    throw review_.error(404, "Fragmento no disponible");
  }

  // Removes the partial file on every way out from here, including a timeout or a throw. After a
  // successful rename the name is gone already, and the ignored error covers that.
  struct RemoveTemporary {
    const fs::path& file;
    ~RemoveTemporary() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } cleanup{temporary};
  // Every copy gets the same form: no sound, 30 frames a second, at most 1280 pixels wide, a key
  // frame every 30 frames and timestamps that start at 0. Each copy can thus be played from its
  // beginning, and playlist() has to mark the break between them. The backslash keeps the comma
  // inside min() from ending the filter.
  const auto result = platform::run({replay::ffmpeg_program(review_.replay.config),
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-i",
                                     source->path_for_children(),
                                     "-map",
                                     "0:v:0",
                                     "-an",
                                     "-vf",
                                     "fps=30,scale=min(1280\\,iw):-2,setpts=PTS-STARTPTS",
                                     "-c:v",
                                     "libx264",
                                     "-threads",
                                     "2",
                                     "-preset",
                                     "veryfast",
                                     "-crf",
                                     "25",
                                     "-maxrate",
                                     "1400k",
                                     "-bufsize",
                                     "1400k",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-profile:v",
                                     "baseline",
                                     "-level",
                                     "3.1",
                                     "-g",
                                     "30",
                                     "-keyint_min",
                                     "30",
                                     "-sc_threshold",
                                     "0",
                                     "-fps_mode",
                                     "cfr",
                                     "-muxdelay",
                                     "0",
                                     "-muxpreload",
                                     "0",
                                     "-mpegts_flags",
                                     "+resend_headers+initial_discontinuity",
                                     "-f",
                                     "mpegts",
                                     temporary.string()},
                                    kConversionLimit);
  if (result.timed_out) throw OsError("La conversión del fragmento tardó más de 10 s");
  if (result.exit_code != 0) throw OsError("No se pudo convertir el fragmento");
  // The finished copy appears under its final name in one step. The tests for a regular file
  // elsewhere rely on this, since they take any file with that name as complete.
  fs::rename(temporary, target);
  // The session may have been purged while ffmpeg ran, and the new copy must not outlive it.
  if (media::purged(review_.data, sid)) {
    fs::remove(target, error);
    review_.require_media(sid);
  }
  return target;
}

// The key is only looked up, not made into a path, and the entry must belong to the session that
// was asked for. A copy that has been pruned gives the same 404 as an unknown key.
fs::path ReviewDVR::resolve(const std::string& sid, const std::string& dvr_key) {
  review_.require_media(sid);
  platform::LockGuard guard(lock_);
  const auto found = prepared_.find(dvr_key);
  std::error_code error;
  if (found == prepared_.end() || found->second.first != sid ||
      !fs::is_regular_file(found->second.second, error))
    throw review_.error(404,
                        "Fragmento de repetición no preparado; vuelve a seleccionar el momento");
  return found->second.second;
}

void ReviewDVR::warm(const std::string& sid, const std::vector<RecordedPart>& parts) {
  if (stopping_ || parts.empty()) return;
  const double last_end = parts.back().end;
  std::vector<RecordedPart> recent;
  // Keeps the parts that end within the last 90 seconds of the list: with a last end of 300, those
  // that end after 210. This expects the parts in order of time.
  for (const RecordedPart& part : parts)
    if (part.end > last_end - kWarmSeconds) recent.push_back(part);
  platform::LockGuard guard(lock_);
  // Replaces the session's earlier wish instead of adding to it. start_worker() is called with
  // lock_ still held, because it changes the set of workers.
  desired_[sid] = std::move(recent);
  start_worker(sid);
}

void ReviewDVR::ahead(const std::string& sid, const std::vector<RecordedPart>& parts) {
  if (stopping_ || parts.empty()) return;
  platform::LockGuard guard(lock_);
  next_[sid] = parts;
  start_worker(sid);
}

void ReviewDVR::start_worker(const std::string& sid) {
  // The insertion is itself the test: a session that already has a worker gets no second one, and
  // the running worker sees the new lists on its next round.
  if (!workers_.insert(sid).second) return;
  try {
    threads_.start([this, sid] { run(sid); });
  } catch (...) {
    // Without this a thread that failed to start would leave the session marked as busy, and no
    // later call could start a worker for it.
    workers_.erase(sid);
    desired_.erase(sid);
    next_.erase(sid);
    throw;
  }
}

void ReviewDVR::run(const std::string& sid) {
  try {
    bool pruning = true;
    while (!stopping_) {
      // What a window plays next comes first; each round reads the lists
      // again, so a newer window overtakes the older wishes.
      std::vector<RecordedPart> list;
      {
        platform::LockGuard guard(lock_);
        if (const auto found = next_.find(sid); found != next_.end()) list = found->second;
        // The recent parts are added in reverse, so the newest is converted first, after all those
        // from ahead().
        if (const auto found = desired_.find(sid); found != desired_.end())
          list.insert(list.end(), found->second.rbegin(), found->second.rend());
      }
      const auto missing = std::find_if(list.begin(), list.end(), [&](const RecordedPart& part) {
        std::error_code error;
        return !fs::is_regular_file(path(sid, part), error);
      });
      // Everything wished for exists, so the worker goes on to prune the folder and ends.
      if (missing == list.end()) break;
      if (stopping_ || media::purged(review_.data, sid)) {
        pruning = false;
        break;
      }
      prepare(sid, *missing, true);
    }
    if (pruning) prune();
  } catch (...) {
    // A refused or failed conversion ends the worker; the next warm() tries again.
    log_current_exception("copia de revisión de la sesión " + sid);
  }
  platform::LockGuard guard(lock_);
  workers_.erase(sid);
  desired_.erase(sid);
  next_.erase(sid);
}

// Removes old copies, oldest first. Those up to 120 seconds old stay whatever the folder's size,
// those up to 600 stay while the folder is within its budget, and older ones go.
void ReviewDVR::prune() {
  struct Entry {
    fs::path file;
    double modified;
  };
  std::vector<Entry> files;
  std::uintmax_t size = 0;
  std::error_code missing;
  if (!fs::is_directory(root, missing)) return;
  for (const auto& entry : fs::directory_iterator(root)) {
    // Partial files end in ".ts" as well and are counted. One being written is not removed, since
    // a conversion is cut off after 10 seconds, far below the youngest age that can go.
    if (entry.path().extension() != ".ts") continue;
    files.push_back({entry.path(), unix_seconds(entry.last_write_time())});
    size += entry.file_size();
  }
  std::sort(files.begin(), files.end(),
            [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  const double now = zivora::unix_now();
  for (const Entry& entry : files) {
    const double age = now - entry.modified;
    // With 300 MiB in the folder, copies aged 300 seconds go until the total is down to 256 MiB,
    // and the rest of that age then stay.
    if (age <= kKeepSeconds || (size <= kFolderBudget && age <= kOldSeconds)) continue;
    std::error_code error;
    const std::uintmax_t amount = fs::file_size(entry.file, error);
    if (error) continue;
    fs::remove(entry.file, error);
    if (error) continue;
    // Lowered only after a removal that worked, so the next file is judged by what is really left.
    size -= amount;
    platform::LockGuard guard(lock_);
    // The stem of the file is its key, so resolve() forgets the copy along with the file.
    prepared_.erase(entry.file.stem().string());
  }
}

// Lists a fixed window by name alone and does not convert anything, so the copies have to be
// prepared separately. An empty window is refused, as there would be no longest part to take.
std::string ReviewDVR::playlist(const ReviewWindow& window) const {
  const std::string& sid = window.session_id;
  const std::vector<RecordedPart>& parts = window.parts;
  if (parts.empty()) throw InvalidValue("Ventana sin fragmentos");
  std::vector<double> durations;
  for (const RecordedPart& part : parts) durations.push_back(part.end - part.start);
  const double longest = *std::max_element(durations.begin(), durations.end());
  const long target = std::max(1L, long(std::ceil(longest)));
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                     "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                     "#EXT-X-INDEPENDENT-SEGMENTS\n";
  char duration[64];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Each copy starts its timestamps again at 0, and the player has to be told so before every
    // part but the first.
    if (i > 0) text += "#EXT-X-DISCONTINUITY\n";
    std::snprintf(duration, sizeof duration, "%.9f", durations[i]);
    text += std::string("#EXTINF:") + duration + ",\n" + key(sid, parts[i]) + ".ts\n";
  }
  return text + "#EXT-X-ENDLIST\n";
}

void ReviewDVR::close() {
  // Raised before the workers are counted, so that warm() and ahead() refuse new wishes from here
  // on and the workers stop before their next conversion.
  stopping_ = true;
  std::size_t running = 0;
  {
    platform::LockGuard guard(lock_);
    // The lock is released before the join, because each worker needs it to take itself off the
    // lists. Three workers give a limit of 6 seconds.
    running = workers_.size();
  }
  // The waits of the workers in turn add up.
  threads_.join_within(kCloseWait * running);
}

}  // namespace zivora::table_screens_replay
