#pragma once
// The delayed live view of the table screens: at most one HLS encoder (a
// feed) per table, reading the table server's live camera stream through
// the replay service's internal grant, shared by every screen of the table
// and stopped once no screen asked for it for 30 s. Each screen gets its own
// delay by leaving the newest parts out of the playlist it receives.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ffmpeg_concat.h"
#include "common/json.h"
#include "platform/mutex.h"
#include "platform/process.h"

namespace zivora::replay {
class ReplayCore;
class Responder;
}  // namespace zivora::replay
namespace zivora::scoreboard {
class Scoreboard;
}

namespace zivora::table_screens_replay {

class TableReview;

// One table's shared encoder and its folder. Request threads read it
// without the component's lock; the encoder handle has a lock of its own.
class LiveFeed {
 public:
  LiveFeed(platform::Process proc, std::filesystem::path directory, double started,
           std::optional<std::string> session_id);

  // False once the encoder has an exit status.
  bool running();
  // Kills the encoder (when still running) and waits up to `limit` for it;
  // false when it has not ended by then.
  bool end(std::chrono::milliseconds limit);

  const std::filesystem::path directory;
  const double started;  // wall-clock seconds, taken just before the encoder started
  const std::optional<std::string> session_id;

 private:
  platform::Mutex proc_lock_;
  platform::Process proc_ GUARDED_BY(proc_lock_);
};

// One part of the encoder's playlist.
struct LivePart {
  std::string name;
  double duration = 0;
};

class TableLive {
 public:
  // Keeps its owner and clears what an earlier run's encoders left in the
  // feed folders; starts nothing.
  TableLive(replay::ReplayCore& replay, TableReview& review, const scoreboard::Scoreboard& board);
  // Closes (when not yet closed) and joins the watcher.
  ~TableLive();
  TableLive(const TableLive&) = delete;
  TableLive& operator=(const TableLive&) = delete;

  // The table's running feed, started, restarted (new session, ended
  // encoder) or reused; marks it used. ReplayError 503 once closed.
  std::shared_ptr<LiveFeed> ensure(const std::string& table) EXCLUDES(lock);
  // The encoder's command line, the program and its 61 arguments, and its
  // private input, which names the table's stream with the grant's token.
  FfmpegCommand command(const std::string& token, const std::filesystem::path& directory) const;
  // The watcher thread's body: every 3 s stops feeds unused for 30 s.
  void watch() EXCLUDES(lock);
  // Kills the feed's encoder and deletes its parts and playlist when its
  // folder is a true feed folder. OsError when the encoder outlives the
  // kill by 5 s (nothing deleted) or the folder cannot be listed.
  static void stop(LiveFeed& feed);
  // Stops every feed and refuses new ones.
  void close() EXCLUDES(lock);

  // Answers a GET under "/device-live/": "status", "live.m3u8" or a part.
  void handle(replay::Responder& handler, const std::string& path);
  json::Value status(LiveFeed& feed, int delay) const;
  std::string playlist(LiveFeed& feed, int delay) const;
  static int delay_value(const std::string& value);
  static std::vector<LivePart> read_playlist(const LiveFeed& feed);
  static std::vector<LivePart> delayed_parts(const std::vector<LivePart>& parts, int delay);

  // data/table-live/<first 16 hex of the table id's SHA-256>
  std::filesystem::path feed_folder(const std::string& table) const;

  replay::ReplayCore& replay;
  // The session each table's feed follows.
  TableReview& review;
  // Whose table a request watches.
  const scoreboard::Scoreboard& board;

 private:
  struct Feed {
    std::string table;
    std::shared_ptr<LiveFeed> feed;
    double used = 0;  // monotonic seconds of the last ensure
  };
  // The table's entry, its new encoder in place of any earlier one.
  Feed& start_feed(const std::string& table, const std::optional<std::string>& session_id)
      REQUIRES(lock);
  std::string checked_token(const std::string& table);

  // Held through every start and stop of an encoder. Taken before the
  // quick replay's own lock, never after it.
  platform::Mutex lock;
  std::vector<Feed> feeds GUARDED_BY(lock);  // in insertion order
  std::atomic<bool> stopping{false};
  std::thread watcher GUARDED_BY(lock);  // started by the first ensure
  platform::Mutex wake_lock_;
  platform::ConditionVariable wake_;  // cuts the watcher's pause short at close
};

}  // namespace zivora::table_screens_replay
