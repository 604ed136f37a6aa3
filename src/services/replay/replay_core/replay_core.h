#pragma once
// The replay service's state below the components it hosts (ReplayCore):
// the configuration, the clock of the control states, the table database it
// reads, the shared control state of every viewer grant, the quick replay
// and the playback diagnostics. Each component receives the ReplayCore it
// lives in and calls back into it; the Replay that builds the components and
// the routing into them lie above them (zivora_replay).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/ffmpeg_concat.h"
#include "common/json.h"
#include "platform/mutex.h"

namespace zivora::replay {

class QuickReplay;
class FrameIndex;

// Seconds on a monotonic clock.
using Clock = std::function<double()>;

// One valid row of `broadcast_grants`, as the grant check found it.
struct Grant {
  std::string id;
  std::string name;
  std::string table_id;
  double expires = 0;
};

// ffmpeg as the replay service runs it: the configured program when the key
// holds a non-empty text, else the packaged copy.
std::string ffmpeg_program(const json::Value& config);

// ffmpeg's input from the table's live stream through a grant's token, the
// table server's "/broadcast-media/<token>/live.ts" on this computer, opened
// with `options`: the token lets anyone read the camera, so it goes in the
// private input.
PrivateFfmpegInput live_stream_input(
    const json::Value& config, const std::string& token,
    const std::vector<std::pair<std::string, std::string>>& options);

class ReplayCore {
 public:
  // Reads `dataDir` (missing: json out_of_range), clears review-cache files
  // no ledger row owns and builds the quick replay. Starts no thread. A
  // database that stays busy through the clearing's wait, or is damaged,
  // only postpones the clearing to a later start.
  explicit ReplayCore(json::Value& config, Clock clock = monotonic_now);
  ~ReplayCore();
  ReplayCore(const ReplayCore&) = delete;
  ReplayCore& operator=(const ReplayCore&) = delete;

  // One read-only query on a connection of its own (5 s busy timeout);
  // each row as a record by column name.
  std::vector<json::Value> query(const std::string& sql,
                                 const std::vector<json::Value>& parameters = {}) const;
  // Whether the media root the table database places a session under is
  // there (media::media_root_present, as the table server asks it); throws
  // as media::session_root does.
  bool session_media_present(std::string_view sid) const;
  // Where the table database places a session's folder and an exported
  // clip's file, read as `query` reads, once that session's media root is
  // present: ReplayError 503 media::kDriveMissing otherwise, so that no
  // reader takes an empty mount point for an empty recording. Throws as
  // media::session_dir and media::clip_file do.
  std::filesystem::path session_dir(std::string_view sid) const;
  std::filesystem::path clip_file(std::string_view cid) const;
  // The grant of a bearer token; ReplayError 401 otherwise.
  Grant auth(const json::Value& token) const;
  // The ready clips of the grant's table, newest first, at most 200, each
  // with the address it plays from.
  json::Value clips(const Grant& grant, const std::string& token) const;
  // {id, start, end} of a ready clip of the grant's table; ReplayError 404
  // "Clip no autorizado" otherwise.
  json::Value clip(const Grant& grant, const json::Value& cid) const;

  // The grant's control view now; makes its state on first use and drops
  // the states of expired grants.
  json::Value current(const Grant& grant) EXCLUDES(lock_);
  // Applies one revision-checked action; the view after it.
  json::Value command(const Grant& grant, const json::Value& body) EXCLUDES(lock_);
  // When the grant's selected clip is no longer a ready clip of its table,
  // drops the selection (a change, so the revision moves on); the view.
  json::Value current_playable(const Grant& grant) EXCLUDES(lock_);

  // Marks the grant's state busy with a quick replay of `seconds`, once
  // `admit` has seen the view and not refused (it throws to refuse; it runs
  // under the lock and must take no lock of this object); the revision
  // that names the preparation.
  std::int64_t begin_preparation(const Grant& grant, int seconds,
                                 const std::function<void(const json::Value& view)>& admit)
      EXCLUDES(lock_);
  // Ends the preparation `revision`: its clip plays, or its error shows.
  // When a later command moved the revision on, only the busy state ends.
  void end_preparation(const Grant& grant, std::int64_t revision,
                       const std::optional<json::Value>& clip, const std::string& error)
      EXCLUDES(lock_);

  // How many grants hold a control state.
  std::size_t state_count() const EXCLUDES(lock_);

  // The last report of the grant's OBS output page, {} when none.
  json::Value diagnostic(const std::string& grant_id) const EXCLUDES(diagnostics_lock_);
  void store_diagnostic(const std::string& grant_id, json::Value record)
      EXCLUDES(diagnostics_lock_);

  // Made at its first use and kept for the life of the process.
  FrameIndex& frame_index();

  json::Value& config;
  const Clock clock;
  const std::filesystem::path database;
  const std::string instance_id;
  std::unique_ptr<QuickReplay> quick;

 private:
  bool root_present(const std::filesystem::path& root) const;
  void require_root(const std::filesystem::path& root) const;
  json::Value current_locked(const Grant& grant) REQUIRES(lock_);
  json::Value view(const json::Value& record) const;

  mutable platform::Mutex lock_;
  std::map<std::string, json::Value> states_ GUARDED_BY(lock_);  // by grant id

  mutable platform::Mutex diagnostics_lock_;
  std::map<std::string, json::Value> diagnostics_ GUARDED_BY(diagnostics_lock_);
  std::once_flag frame_index_once_;
  std::unique_ptr<FrameIndex> frame_index_;
};

}  // namespace zivora::replay
