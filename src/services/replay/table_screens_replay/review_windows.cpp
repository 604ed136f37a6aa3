// Review windows: the recorded parts around a moment, as an HLS playlist
// over DVR parts or as one MP4 file, reused while they still cover a
// request, and the windows table and MP4 files kept bounded.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

#include "common/clock.h"
#include "common/ffmpeg_concat.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/table_screens_replay/review_dvr.h"
#include "services/replay/table_screens_replay/table_review.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_space.h"

namespace zivora::table_screens_replay {
namespace fs = std::filesystem;
namespace {

constexpr double kDefaultLead = 13;
constexpr double kEndTolerance = 0.1;
constexpr double kReach = 15;
constexpr double kReuseMargin = 1;
constexpr double kHlsSpan = 60;
constexpr double kMp4Span = 20;
constexpr double kForward = 30;
constexpr double kGap = 0.05;
constexpr std::size_t kMostWindows = 24;
constexpr std::size_t kRetainedWindows = 12;
constexpr std::chrono::seconds kRenderLimit{25};
constexpr double kMp4MaxAge = 1800;
constexpr std::uintmax_t kMp4Budget = 536870912;

// The profile goes into window_id with the session and the parts, so the kind of rendering is part
// of a window's name. make_mp4 returns a file already under that name, so new encoding settings
// need a new profile string to reach windows rendered before.
constexpr const char* kTabletProfile = "tablet-30fps-v1";
constexpr const char* kOriginalProfile = "desktop-original-v1";
constexpr const char* kHlsTag = "dvr-window-v1";

// Deletes a window's list and temporary file however its rendering ends.
struct RenderLeftovers {
  fs::path list;
  fs::path temporary;
  // The error-code form keeps the destructor from throwing while another failure is on its way.
  // After a successful run the temporary file has been renamed, and removing a name that is gone
  // is no error.
  ~RenderLeftovers() {
    std::error_code ignored;
    fs::remove(list, ignored);
    fs::remove(temporary, ignored);
  }
};

std::string quoted_for_concat(const fs::path& source) {
  return concat_file_line(source.generic_string());
}

std::vector<std::string> render_command(const json::Value& config, const fs::path& list,
                                        const fs::path& temporary, bool original) {
  // "-safe 0" lets the concat list hold absolute paths, and "-map 0:v:0" with "-an" keeps the
  // first video stream and no sound.
  std::vector<std::string> command{replay::ffmpeg_program(config),
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-y",
                                   "-f",
                                   "concat",
                                   "-safe",
                                   "0",
                                   "-i",
                                   list.string(),
                                   "-map",
                                   "0:v:0",
                                   "-an"};
  if (original) {
    command.insert(command.end(), {"-c:v", "copy"});
  } else {
    // The width is capped and never enlarged: 1920x1080 becomes 1280x720 and 640x360 stays. The -2
    // keeps the height even, as yuv420p needs, and the backslash stops the comma from ending the
    // filter. With 30 fps, a key frame interval of exactly 30 frames and no scene cuts, there is a
    // key frame every second.
    command.insert(command.end(), {"-vf",
                                   "fps=30,scale=min(1280\\,iw):-2",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "veryfast",
                                   "-crf",
                                   "24",
                                   "-maxrate",
                                   "1800k",
                                   "-bufsize",
                                   "3600k",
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
                                   "cfr"});
  }
  // faststart moves the index to the front of the file, so a player can begin before it has all of
  // it.
  command.insert(command.end(), {"-movflags", "+faststart", temporary.string()});
  return command;
}

}  // namespace

// Finds the part that holds the moment, then returns a held window that still covers it or grows a
// run of adjoining parts around it. HLS windows are made of DVR parts and the others are rendered
// into one MP4 file.
json::Value TableReview::window(const std::string& table, const std::string& sid,
                                std::optional<double> at, bool native, bool original) {
  session(table, sid);
  require_media(sid);
  const std::vector<RecordedPart> parts = segments(sid);
  if (parts.empty()) throw error(409, "Espera a que haya video grabado");
  // Without a moment the window opens 13 s before the last part starts: if that part starts at
  // 100, at 87. A recording shorter than that opens at its first part.
  const double moment = at ? *at : std::max(parts.back().start - kDefaultLead, parts.front().start);
  // NaN fails every comparison and would slip through the range checks below, so it is stopped
  // here.
  if (!std::isfinite(moment)) throw error(422, "Momento inválido");
  std::size_t index = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The end is exclusive, so with parts 2-4 and 4-6 the moment 4 belongs to the second. A moment
    // in a gap between parts matches none.
    if (parts[i].start <= moment && moment < parts[i].end) {
      index = i;
      break;
    }
  }
  if (index == parts.size()) {
    // The exact end of the recording lies in no part, so a moment within 0.1 s of it counts as the
    // last part: with an end of 100, 100.05 is accepted and 100.2 refused.
    if (std::abs(moment - parts.back().end) >= kEndTolerance)
      throw error(422, "Ese momento no tiene video grabado");
    index = parts.size() - 1;
  }

  // Held until the return, through conversion and rendering, so a second request for the same
  // moment waits and then finds the stored window. store_window and trim_and_prune count on it
  // being held.
  platform::LockGuard guard(lock);
  // A reused window must still have 15 s to play, or reach the end of what is recorded. At moment
  // 95 with the recording at 100, a window ending at 100 will do; once the recording is at 110 it
  // no longer does, and a new one is made.
  const double reach = std::min(parts.back().end, moment + kReach);
  for (auto entry = windows.rbegin(); entry != windows.rend(); ++entry) {
    if (entry->native == native && entry->original == original && entry->session_id == sid &&
        entry->start <= moment && moment < entry->end - kReuseMargin && entry->end >= reach) {
      entry->used = replay.clock();
      return view(*entry);
    }
  }

  std::size_t left = index;
  std::size_t right = index;
  const double span = native ? kHlsSpan : kMp4Span;
  // Grows forward first, then back with what is left of the span; a gap over 0.05 s ends either
  // run. With 2 s parts and a moment in part 100-102, an HLS window takes up to 130 and then back
  // to 70, 60 s in all. An MP4 window takes 100-120 and has no room behind; near the end of the
  // recording it fills up backwards instead.
  while (right + 1 < parts.size() && parts[right + 1].start - parts[right].end <= kGap &&
         parts[right + 1].end - parts[left].start <= std::min(kForward, span))
    ++right;
  while (left > 0 && parts[left].start - parts[left - 1].end <= kGap &&
         parts[right].end - parts[left - 1].start <= span)
    --left;

  ReviewWindow entry;
  entry.session_id = sid;
  entry.native = native;
  if (native) {
    // Unconverted parts at the edges are dropped so the window opens sooner. The left edge moves
    // up to the first converted part or the moment's own. The right edge moves back while the part
    // before it still ends 15 s past the moment: at moment 101, with nothing converted, a run to
    // 130 shrinks to 116.
    std::error_code missing;
    while (left < index && !fs::exists(dvr->path(sid, parts[left]), missing)) ++left;
    while (right > index && parts[right - 1].end >= moment + kReach &&
           !fs::exists(dvr->path(sid, parts[right]), missing))
      --right;
    const std::vector<RecordedPart> chosen(parts.begin() + std::ptrdiff_t(left),
                                           parts.begin() + std::ptrdiff_t(right) + 1);
    // The window plays as soon as its parts up to the moment's are ready;
    // the later ones convert in playing order while it plays, and a player
    // that asks for one sooner waits for it (answer_media).
    const std::size_t moments = index - left;
    // Runs backwards from the moment's part to the first, and the test before the decrement keeps
    // the unsigned index from wrapping. A failure leaves the function before anything is stored.
    for (std::size_t i = moments + 1; i-- > 0;) dvr->prepare(sid, chosen[i]);
    dvr->ahead(
        sid, std::vector<RecordedPart>(chosen.begin() + std::ptrdiff_t(moments) + 1, chosen.end()));
    entry.id = window_id(kHlsTag, sid, chosen);
    entry.start = chosen.front().start;
    entry.end = chosen.back().end;
    entry.used = replay.clock();
    entry.parts = chosen;
    entry.at = moment;
    // Stored as a copy, so view(entry) below does not depend on the vector, whose elements move
    // when the oldest is erased.
    store_window(entry);
    if (windows.size() > kMostWindows) {
      const auto oldest = std::min_element(
          windows.begin(), windows.end(),
          [](const ReviewWindow& a, const ReviewWindow& b) { return a.used < b.used; });
      // Only the table entry goes. The DVR parts stay on disk, and answer_media can still resolve
      // those the session prepared.
      windows.erase(oldest);
    }
    return view(entry);
  }

  const std::vector<RecordedPart> chosen(parts.begin() + std::ptrdiff_t(left),
                                         parts.begin() + std::ptrdiff_t(right) + 1);
  entry.id = window_id(original ? kOriginalProfile : kTabletProfile, sid, chosen);
  // Rendered before it is stored, so a failed rendering leaves no window without its file.
  make_mp4(entry.id, sid, chosen, original);
  entry.start = chosen.front().start;
  entry.end = chosen.back().end;
  entry.used = replay.clock();
  entry.original = original;
  store_window(entry);
  trim_and_prune();
  return view(entry);
}

std::vector<ReviewWindow> TableReview::kept_windows() {
  platform::LockGuard guard(lock);
  return windows;
}

void TableReview::keep_window(ReviewWindow entry) {
  platform::LockGuard guard(lock);
  store_window(std::move(entry));
}

// The caller holds the lock. A window with the same id is replaced in place, so ids stay unique;
// the limits on the table are applied by window() and not here.
void TableReview::store_window(ReviewWindow entry) {
  const auto same = std::find_if(windows.begin(), windows.end(),
                                 [&](const ReviewWindow& held) { return held.id == entry.id; });
  if (same != windows.end()) {
    *same = std::move(entry);
  } else {
    windows.push_back(std::move(entry));
  }
}

void TableReview::make_mp4(const std::string& id, const std::string& sid,
                           const std::vector<RecordedPart>& chosen, bool original) {
  fs::create_directories(cache);
  const fs::path finished = cache / (id + ".mp4");
  // The name still ends in ".mp4" because ffmpeg picks the output format from the extension.
  const fs::path temporary = cache / (id + ".partial.mp4");
  const fs::path list = cache / (id + ".txt");
  // All three names enter the ledger before any of the files exists, and the session's media is
  // checked after that. A purge that came first stops the rendering here, and one that comes
  // during it is caught after the rename.
  media::register_derived(data, sid, finished);
  media::register_derived(data, sid, temporary);
  media::register_derived(data, sid, list);
  require_media(sid);
  std::error_code missing;
  // A file under the final name is complete, since it only gets there by the rename below, so it
  // is reused as it is.
  if (fs::exists(finished, missing)) return;
  if (media::volume_room(cache).free < media::minimum_free_bytes(replay.config))
    throw error(409, "Espacio insuficiente para preparar la repetición");

  // Declared before `sources`, so it is destroyed after it: the hold on the recorded parts ends
  // first, then the list and the temporary file go.
  const RenderLeftovers leftovers{list, temporary};
  // Held through ffmpeg's run, which reads the parts that were checked.
  std::optional<media::PartsForChild> sources;
  try {
    std::vector<std::string> names;
    for (const RecordedPart& part : chosen) names.push_back(part.file);
    sources = media::open_parts_for_child(replay.session_dir(sid), names);
  } catch (const ApiError&) {
    throw error(409, "Un fragmento ya no está disponible");
  }
  std::string text;
  char duration[64];
  // Relies on `sources->paths` keeping the order of `chosen`. The duration line tells the concat
  // reader where the next part begins: a part from 2 to 4.04 gives "duration 2.040000000".
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    std::snprintf(duration, sizeof duration, "%.9f", chosen[i].end - chosen[i].start);
    text += quoted_for_concat(sources->paths[i]) + "\nduration " + duration + "\n";
  }
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open or write, such as on a full disk, shows up here and not as a puzzling ffmpeg
    // error. The block closes the file before ffmpeg reads it.
    if (!out.flush()) throw OsError("No se pudo escribir " + list.string());
  }
  const auto result =
      platform::run(render_command(replay.config, list, temporary, original), kRenderLimit);
  if (result.timed_out) throw OsError("La ventana de repetición tardó más de 25 s");
  if (result.exit_code != 0)
    throw OsError("No se pudo preparar la ventana de repetición: " + result.stderr_tail);
  fs::rename(temporary, finished);
  // A purge may have passed while ffmpeg ran, before the final file existed. The file is removed
  // again, and require_media then raises the refusal.
  if (media::purged(data, sid)) {
    fs::remove(finished, missing);
    require_media(sid);
  }
}

// Keeps the 12 most recently used windows, then deletes MP4 files that belong to none of them and
// are too old or over the budget. The caller holds the lock.
void TableReview::trim_and_prune() {
  std::vector<const ReviewWindow*> newest;
  for (const ReviewWindow& entry : windows) newest.push_back(&entry);
  std::stable_sort(newest.begin(), newest.end(),
                   [](const ReviewWindow* a, const ReviewWindow* b) { return a->used > b->used; });
  std::set<std::string> retained;
  for (std::size_t i = 0; i < newest.size() && i < kRetainedWindows; ++i)
    retained.insert(newest[i]->id);
  // The pointers in `newest` are invalid from here on, which is why the ids were copied into
  // `retained` first.
  std::erase_if(windows, [&](const ReviewWindow& entry) { return !retained.contains(entry.id); });

  struct File {
    fs::path path;
    double modified;
    std::uintmax_t size;
  };
  std::vector<File> files;
  std::uintmax_t size = 0;
  std::error_code error;
  for (fs::directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".mp4")) continue;
    std::error_code vanished;
    if (!it->is_regular_file(vanished)) continue;
    const auto modified = it->last_write_time(vanished);
    if (vanished) continue;
    const auto bytes = it->file_size(vanished);
    if (vanished) continue;
    files.push_back({it->path(), unix_seconds(modified), bytes});
    size += bytes;
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const File& a, const File& b) { return a.modified < b.modified; });
  const double now = unix_now();
  for (const File& file : files) {
    const std::string name = file.path.filename().string();
    if (retained.contains(name.substr(0, name.size() - 4))) continue;
    // Oldest files go first. One stays only if it is at most 30 minutes old and the total fits in
    // 512 MiB: at 600 MiB, deleting an old file of 100 MiB is enough and the recent rest stays.
    // Retained files count in the total but are skipped, so it can remain above the budget.
    if (now - file.modified <= kMp4MaxAge && size <= kMp4Budget) continue;
    std::error_code failed;
    const auto bytes = fs::file_size(file.path, failed);
    if (failed) continue;
    fs::remove(file.path, failed);
    if (failed) continue;
    // The size was read again and may have grown since the listing; the minimum keeps the unsigned
    // total from wrapping.
    size -= std::min(size, bytes);
  }
}

}  // namespace zivora::table_screens_replay
