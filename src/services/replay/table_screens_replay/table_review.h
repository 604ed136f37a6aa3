#pragma once
// The table review of the replay service: a screen paired with this table,
// or the administrator, scrubs back through the table's current or last
// recording. It reads the session's recorded parts (kept while the folder
// stands), cuts review windows around a chosen moment (an MP4 file, or
// an HLS playlist over the DVR's MPEG-TS parts) and serves them.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/mutex.h"
#include "services/replay/replay_core/replay_error.h"
#include "shared/media/kept_parts.h"
#include "shared/media/recorded_parts.h"

namespace zivora::replay {
class ReplayCore;
class Responder;
}  // namespace zivora::replay
namespace zivora::scoreboard {
class Scoreboard;
}

namespace zivora::table_screens_replay {

class ReviewDVR;

// One 2-second MP4 part of a session on the session's time axis.
using RecordedPart = media::RecordedPart;

// One entry of the windows table.
struct ReviewWindow {
  std::string id;  // the window id, also the name of its media
  std::string session_id;
  double start = 0;                 // start of the first chosen part
  double end = 0;                   // end of the last chosen part
  double used = 0;                  // monotonic seconds of its creation or last use
  bool native = false;              // an HLS window through the DVR
  std::vector<RecordedPart> parts;  // HLS only: the chosen parts
  double at = 0;                    // HLS only: the moment it was made for
  bool original = false;            // MP4 only: the video stream copied as recorded
};

class TableReview {
 public:
  // Keeps its owner and names its folders; touches no file or database.
  TableReview(replay::ReplayCore& replay, const scoreboard::Scoreboard& board);
  ~TableReview();
  TableReview(const TableReview&) = delete;
  TableReview& operator=(const TableReview&) = delete;

  static replay::ReplayError error(int status, const std::string& message);

  // The summary of the table's newest session (its row, `recordingConfirmed`
  // and `mediaAvailable`), or nothing when the table has none and no session
  // id was given. With a session id (an empty one too): 404 when the table
  // has no session, 403 when the id is not that of its newest session.
  std::optional<json::Value> session(const std::string& table,
                                     const std::optional<std::string>& sid = std::nullopt) const;
  // 410 once expiry purged the session's media; 503 media::kDriveMissing
  // while the drive it lies on is missing.
  void require_media(const std::string& sid) const;
  // The session's recording as its folder gives it: its recorded parts in
  // start order and what the reading left out as damaged; empty for a
  // purged session or an id that names no session folder. Throws
  // media::UnreadableRecording, and ReplayError 503 media::kDriveMissing
  // while the session's drive is missing.
  std::shared_ptr<const media::KeptParts> recorded(const std::string& sid) EXCLUDES(readings_lock);
  // The parts of `recorded`.
  std::vector<RecordedPart> segments(const std::string& sid) EXCLUDES(readings_lock);
  // Builds or reuses a review window around `at` (none: 13 s before the
  // last part) and returns its view.
  json::Value window(const std::string& table, const std::string& sid, std::optional<double> at,
                     bool native = false, bool original = false) EXCLUDES(lock);
  // {id, sessionId, start, end, url} of a window.
  static json::Value view(const ReviewWindow& entry);
  // Answers one GET under "/api/table-review/" or "/table-review-media/";
  // `path` is the request's path without its query.
  void handle(replay::Responder& handler, const std::string& path) EXCLUDES(lock);

  replay::ReplayCore& replay;
  // Whose table a request reviews.
  const scoreboard::Scoreboard& board;
  const std::filesystem::path data;   // the data folder
  const std::filesystem::path cache;  // "table-review-cache" of the data folder

  // The windows table as it stands, in insertion order.
  std::vector<ReviewWindow> kept_windows() EXCLUDES(lock);
  // Adds a window, or replaces the one with its id, without making its
  // media; the table is trimmed when the next window is made.
  void keep_window(ReviewWindow entry) EXCLUDES(lock);
  // How many session folders' readings are kept.
  std::size_t kept_readings() EXCLUDES(readings_lock);

  std::unique_ptr<ReviewDVR> dvr;  // built last

 private:
  // Held through the making of a window, DVR preparations and ffmpeg
  // included, and always taken before the DVR's own locks.
  platform::Mutex lock;
  std::vector<ReviewWindow> windows GUARDED_BY(lock);  // in insertion order

  // The readings of session folders, kept while they stand; no other lock
  // is taken while `readings_lock` is held.
  platform::Mutex readings_lock;
  std::map<std::filesystem::path, std::shared_ptr<const media::KeptParts>> readings
      GUARDED_BY(readings_lock);  // by session folder

  void store_window(ReviewWindow entry) REQUIRES(lock);
  // Finds or renders the MP4 file of a window.
  void make_mp4(const std::string& id, const std::string& sid,
                const std::vector<RecordedPart>& chosen, bool original) REQUIRES(lock);
  void trim_and_prune() REQUIRES(lock);
  // A part of an HLS window of the session with that DVR key, which the
  // player may ask for before the DVR has converted it.
  std::optional<RecordedPart> window_part(const std::string& sid, const std::string& key)
      EXCLUDES(lock);
  void answer_media(replay::Responder& handler, const std::string& table, const std::string& path)
      EXCLUDES(lock);
};

// The first 24 hexadecimal digits of the SHA-256 of [tag, session id,
// parts] in the sorted, ASCII-escaped ", " / ": " JSON form.
std::string window_id(const std::string& tag, const std::string& sid,
                      const std::vector<RecordedPart>& parts);

}  // namespace zivora::table_screens_replay
