// Live view feeds: one shared HLS encoder per table, started on demand,
// restarted for a new session or after it ended, and stopped when unused.
#include "services/replay/table_screens_replay/table_live.h"

#include <algorithm>
#include <iostream>
#include <regex>

#include "common/clock.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "platform/volumes.h"
#include "services/replay/replay_core/quick_replay.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/replay_core/replay_error.h"
#include "services/replay/table_screens_replay/table_review.h"

namespace zivora::table_screens_replay {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPackagedFfmpeg = "/usr/bin/ffmpeg";
constexpr std::chrono::seconds kWatchPause{3};
constexpr double kIdleSeconds = 30;
constexpr double kStalePartSeconds = 130;
constexpr std::chrono::seconds kStopWait{5};

// Tells which files stop() and the start-up sweep may delete: the encoder's parts and playlist,
// with the ".tmp" they carry while being written. "part-0000000012.ts" and "live.m3u8.tmp" match;
// the whole name must fit, so "old-live.m3u8" does not.
bool feed_file(std::string_view name) {
  static const std::regex pattern(R"((?:part-\d+\.ts|live\.m3u8)(?:\.tmp)?)");
  return std::regex_match(name.begin(), name.end(), pattern);
}

// Accepts just the form feed_folder makes, 16 lowercase hexadecimal digits. Folders with other
// names are not cleaned, so the two must change together.
bool feed_folder_name(const std::string& name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

LiveFeed::LiveFeed(platform::Process proc, fs::path directory, double started,
                   std::optional<std::string> session_id)
    : directory(std::move(directory)),
      started(started),
      session_id(std::move(session_id)),
      proc_(std::move(proc)) {}

bool LiveFeed::running() {
  platform::LockGuard guard(proc_lock_);
  return proc_.running();
}

// True means the encoder has ended, also when it had done so before; false means it outlived the
// kill for the whole limit. The process lock is held during the wait, so running() on the same
// feed blocks until then.
bool LiveFeed::end(std::chrono::milliseconds limit) {
  platform::LockGuard guard(proc_lock_);
  if (!proc_.running()) return true;
  proc_.kill_group();
  return proc_.wait_for(limit).has_value();
}

TableLive::TableLive(replay::ReplayCore& replay, TableReview& review,
                     const scoreboard::Scoreboard& board)
    : replay(replay), review(review), board(board) {
  // What the encoders of an earlier run of the service left in each table's
  // feed folder; none of this run's encoders has started yet.
  const fs::path root = fs::path(replay.config.at("dataDir").get<std::string>()) / "table-live";
  std::error_code error;
  // With the error-code form a missing folder, as on a first start, just ends the loop.
  for (fs::directory_iterator entry(root, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    // symlink_status looks at the entry itself, so a link to a folder elsewhere is passed over and
    // nothing is swept through it.
    std::error_code kind;
    if (!feed_folder_name(entry->path().filename().string()) ||
        !fs::is_directory(entry->symlink_status(kind)))
      continue;
    platform::sweep_temporaries(entry->path(), platform::kStaleTemporary, feed_file);
  }
}

TableLive::~TableLive() {
  if (!stopping) close();
  // The watcher uses this object's members, and destroying a joinable thread ends the program, so
  // it is joined here. The lock must not be held, because the watcher may be waiting for it.
  if (watcher.joinable()) watcher.join();
}

fs::path TableLive::feed_folder(const std::string& table) const {
  // The hash gives a fixed-length folder name whatever characters the table's name has, and the
  // same table gets the same folder after a restart.
  return fs::path(replay.config.at("dataDir").get<std::string>()) / "table-live" /
         sha256_hex(table).substr(0, 16);
}

// Returns the table's running feed, starting or replacing it as needed. Each successful call
// renews the use time, so callers must keep calling while they watch or the watcher stops the
// encoder.
std::shared_ptr<LiveFeed> TableLive::ensure(const std::string& table) {
  platform::LockGuard guard(lock);
  if (stopping) throw replay::ReplayError(503, "Servicio de video reiniciándose");
  // Started by the first request and under the lock, so there is one watcher at most.
  if (!watcher.joinable()) watcher = std::thread([this] { watch(); });
  const auto newest = review.session(table);
  std::optional<std::string> session_id;
  if (newest) session_id = newest->at("id").get<std::string>();

  auto held = std::find_if(feeds.begin(), feeds.end(),
                           [&](const Feed& entry) { return entry.table == table; });
  Feed* entry = held == feeds.end() ? nullptr : &*held;
  // Going from no session to one also counts as a change. If stop() throws, the old feed stays
  // listed and no second encoder starts in the same folder.
  if (entry && entry->feed->session_id != session_id) {
    stop(*entry->feed);
    // Only the pointer is cleared; the old entry stays in `feeds` until start_feed overwrites it.
    entry = nullptr;
  }
  if (!entry || !entry->feed->running()) entry = &start_feed(table, session_id);
  entry->used = replay.clock();
  return entry->feed;
}

// Tries the cached token before an encoder is started with it. The replacement is returned without
// a second try.
std::string TableLive::checked_token(const std::string& table) {
  const std::string token = replay.quick->table_token(table);
  try {
    replay.auth(token);
    return token;
  } catch (const replay::ReplayError&) {
    // Revoked or lapsed at the table server: a new grant, not an encoder
    // that fails for as long as the cached one would have been kept.
    replay.quick->forget_table_token(table, token);
    return replay.quick->table_token(table);
  }
}

TableLive::Feed& TableLive::start_feed(const std::string& table,
                                       const std::optional<std::string>& session_id) {
  const fs::path folder = feed_folder(table);
  fs::create_directories(folder);
  const double now = unix_now();
  // Parts left by an earlier encoder are not deleted by the new one, so the old ones go here. The
  // playlist set up in command() covers about 90 s, and 10 more parts are kept behind it, so a
  // part older than 130 s is past both.
  platform::remove_entries_in(folder, [now](std::string_view name, double modified) {
    return name.starts_with("part-") && name.ends_with(".ts") && now - modified > kStalePartSeconds;
  });
  // A refused token or a missing ffmpeg throws here, before a process exists and with `feeds`
  // unchanged.
  FfmpegCommand encoder = command(checked_token(table), folder);
  const double started = unix_now();
  platform::SpawnOptions options;
  // The input list reaches ffmpeg apart from argv, which other processes on the machine may be
  // able to read.
  options.private_input = std::move(encoder.private_input);
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::null();
  options.err = platform::Redirect::null();
  // LiveFeed::end kills the whole group; without a group of its own the encoder would share the
  // service's.
  options.new_process_group = true;
  auto feed = std::make_shared<LiveFeed>(platform::Process::spawn(encoder.argv, options), folder,
                                         started, session_id);
  const double used = replay.clock();
  const auto held = std::find_if(feeds.begin(), feeds.end(),
                                 [&](const Feed& entry) { return entry.table == table; });
  // Replaces the table's entry so that it has one at most. The returned reference points into
  // `feeds`, so it is good only under the lock and until the list changes next.
  if (held != feeds.end()) {
    *held = Feed{table, std::move(feed), used};
    return *held;
  }
  return feeds.emplace_back(Feed{table, std::move(feed), used});
}

FfmpegCommand TableLive::command(const std::string& token, const fs::path& directory) const {
  const auto configured = replay.config.find("ffmpeg");
  const bool named = configured != replay.config.end() && configured->is_string() &&
                     !configured->get<std::string>().empty();
  std::error_code missing;
  // The packaged program is checked only when the configuration names none; a configured name is
  // passed on untested, and a wrong one shows when the process is spawned.
  if (!named && !fs::exists(kPackagedFfmpeg, missing))
    throw OsError("No se encontró ffmpeg para el video en vivo");
  // rw_timeout is in microseconds, so a read that stalls for 10 s ends the encoder, and the next
  // ensure() starts another.
  PrivateFfmpegInput input =
      replay::live_stream_input(replay.config, token, {{"rw_timeout", "10000000"}});
  std::vector<std::string> argv{replay::ffmpeg_program(replay.config),
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-nostdin",
                                "-y"};
  argv.insert(argv.end(), input.arguments.begin(), input.arguments.end());
  // The forced key frame at each full second lets the 1 s parts be cut on time and decoded alone.
  // Part numbers start from the epoch time, so a restarted encoder does not begin again at names
  // used before in the same folder. temp_file writes under ".tmp" and renames, so a reader does
  // not meet a half-written part. Widths over 1920 are scaled down and narrower ones stay.
  argv.insert(argv.end(), {"-map",
                           "0:v:0",
                           "-an",
                           "-vf",
                           "scale=min(1920\\,iw):-2",
                           "-fps_mode",
                           "passthrough",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-tune",
                           "zerolatency",
                           "-crf",
                           "22",
                           "-maxrate",
                           "4500k",
                           "-bufsize",
                           "4500k",
                           "-pix_fmt",
                           "yuv420p",
                           "-profile:v",
                           "baseline",
                           "-level",
                           "4.0",
                           "-g",
                           "120",
                           "-keyint_min",
                           "1",
                           "-sc_threshold",
                           "0",
                           "-force_key_frames",
                           "expr:gte(t,n_forced*1)",
                           "-f",
                           "hls",
                           "-hls_time",
                           "1",
                           "-hls_list_size",
                           "90",
                           "-hls_delete_threshold",
                           "10",
                           "-hls_start_number_source",
                           "epoch",
                           "-hls_flags",
                           "delete_segments+independent_segments+temp_file",
                           "-hls_segment_filename",
                           (directory / "part-%010d.ts").string(),
                           (directory / "live.m3u8").string()});
  return {std::move(argv), std::move(input.list)};
}

// Every 3 s stops the feeds that no ensure() has renewed for more than 30 s, until close() sets
// `stopping`.
void TableLive::watch() {
  while (true) {
    {
      // The predicate makes a close() that came before the wait count too. The wake lock is
      // released before the main lock is taken, so the two are not held together here.
      platform::UniqueLock pause(wake_lock_);
      if (wake_.wait_for(pause, kWatchPause, [this] { return stopping.load(); })) return;
    }
    platform::LockGuard guard(lock);
    // Entries are erased from `feeds` during the loop, so it walks a copy; the shared pointers in
    // the copy also keep each feed alive until the pass ends.
    const auto scanned = feeds;
    const double now = replay.clock();
    for (const auto& [table, feed, used] : scanned) {
      if (now - used <= kIdleSeconds) continue;
      try {
        stop(*feed);
      } catch (const std::exception& failure) {
        std::cerr << "Video en vivo de " << table << ": " << failure.what() << std::endl;
        // An encoder that outlived its kill stays listed, to be killed again.
        if (feed->running()) continue;
      }
      // Named anew: clang 14 captures no structured binding.
      std::erase_if(feeds, [&stopped = feed](const Feed& entry) { return entry.feed == stopped; });
    }
  }
}

void TableLive::stop(LiveFeed& feed) {
  // The encoder must have ended before its files are deleted, or it would go on writing new ones.
  // The throw leaves the files alone and lets watch() keep the feed for another try.
  if (!feed.end(kStopWait))
    throw OsError("El codificador en vivo sigue activo: " + feed.directory.string());
  const fs::path& folder = feed.directory;
  std::error_code missing;
  // Deletes only in a real folder, not a link, that lies directly in "table-live" and has a feed
  // folder's name; otherwise the encoder is stopped and the files stay.
  if (folder.parent_path().filename() != "table-live" ||
      !feed_folder_name(folder.filename().string()) ||
      fs::is_symlink(fs::symlink_status(folder, missing)))
    return;
  if (!fs::exists(folder, missing)) return;
  platform::remove_entries_in(folder,
                              [](std::string_view name, double) { return feed_file(name); });
}

void TableLive::close() {
  // Set before the lock is taken: an ensure() already running finishes first and its feed is
  // stopped below, and later ones get the 503.
  stopping = true;
  {
    // Taking the wake lock before notifying closes the moment between the watcher's test of
    // `stopping` and its sleep, in which the signal would be lost and the watcher would sleep out
    // its pause.
    platform::LockGuard wake(wake_lock_);
    wake_.notify_all();
  }
  platform::LockGuard guard(lock);
  for (const Feed& entry : feeds) {
    // Caught per feed, so one encoder that will not end does not keep the others running. The list
    // is cleared in either case.
    try {
      stop(*entry.feed);
    } catch (const std::exception& failure) {
      std::cerr << "Video en vivo de " << entry.table << ": " << failure.what() << std::endl;
    }
  }
  feeds.clear();
}

}  // namespace zivora::table_screens_replay
