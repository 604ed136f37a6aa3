#pragma once
// The administration's list of the newest sessions, written as the text of
// its JSON answer. The list is asked for often and its sessions seldom
// change: what was written for a session is written again, from memory,
// for as long as everything it was written from is the same, namely the
// session's row and what its recording folder gave.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/sqlite.h"
#include "platform/mutex.h"
#include "shared/media/kept_parts.h"
#include "shared/media/recorded_parts.h"

namespace zivora::sessions {
class Store;
}

namespace zivora::table_api {

class SessionList {
 public:
  // The views of the `limit` most recently created sessions, newest first,
  // each with `recordedSeconds` (the end of its last recorded part, 0
  // without one), as JSON answer text. A session whose recording cannot be
  // read, or whose drive is missing, says so in its own `error`. Throws as the session view does on
  // a damaged row.
  std::string answer(sessions::Store& store, const json::Value& config, std::size_t limit)
      EXCLUDES(mutex_);

 private:
  // What a session's folder gave: the end of its last part (0 without one)
  // and what it names of the recording: what kept it from being read (a
  // missing drive, a folder that cannot be read) or what the reading left
  // out as damaged; "" for nothing.
  struct Recorded {
    json::Value seconds = 0;
    std::string problem;
    // Equal and written alike.
    bool same(const Recorded& other) const;
  };
  // What is kept of a listed session: its entry of the answer, as written
  // from `row` and `recorded`, and the folder's reading while it may be
  // answered again, with the media root the folder lies in.
  struct Listed {
    std::vector<sqlite::Cell> row;
    Recorded recorded;
    std::string text;
    std::shared_ptr<const media::KeptParts> reading;
    std::filesystem::path::string_type root;
  };

  // What the session's folder under `root` gives now (`root` is null for an
  // id that is no session id), from `kept`'s reading while it stands; sets
  // `reading` to the reading that gave it, null when there was none.
  // `present` says whether the root's drive is there.
  static Recorded read_recorded(const std::string& sid, const std::filesystem::path* root,
                                bool present, const Listed* kept,
                                std::shared_ptr<const media::KeptParts>& reading);
  // The session's entry, `kept` itself when nothing it was made from changed.
  static std::shared_ptr<const Listed> listed(const sqlite::Row& row,
                                              const std::filesystem::path* root, bool present,
                                              const std::shared_ptr<const Listed>& kept);

  platform::Mutex mutex_;
  // By session id.
  std::unordered_map<std::string, std::shared_ptr<const Listed>> listed_ GUARDED_BY(mutex_);
};

}  // namespace zivora::table_api
