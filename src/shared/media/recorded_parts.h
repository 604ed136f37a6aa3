#pragma once
// The recorded parts of a session folder, read one way for every reader:
// the table's session lists, timeline, media and clips, the paired screens,
// the Center's copies, the retention estimate and the screens' review. The
// folder holds the parts, one CSV index per recording run and
// `recoveries.json`, the list of the runs after the first. The folder may
// lie on a removable drive that anyone filled: only regular files of the
// folder itself are read, never through a link, no reading takes in more
// than a recording can write, and each damage has one name everywhere.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/api_error.h"
#include "common/json.h"
#include "platform/regular_file.h"

namespace zivora::media {

inline constexpr const char* kFirstIndex = "segments.csv";
inline constexpr const char* kRecoveryList = "recoveries.json";

// The most that the indexes of one session hold, from what a recording
// writes: the longest session (a week recorded without a close, over any
// number of runs), one line per 2-second part, and the longest line, 96
// bytes with room to spare (a recovery run's part name is 52 characters,
// each time of a week's run 13 with its six decimals). More bytes, or more
// lines than such a session has parts, is damage: a sparse or runaway file
// is refused before it costs memory, and no reading costs more than the
// longest session's.
inline constexpr std::uint64_t kLongestSessionSeconds = 7 * 24 * 3600;
inline constexpr std::uint64_t kLongestIndexLine = 96;
inline constexpr std::uint64_t kIndexLines = kLongestSessionSeconds / 2;
inline constexpr std::uint64_t kIndexBytes = kIndexLines * kLongestIndexLine;
// The run list: an entry of at most 128 bytes per run, and a run no shorter
// than 16 s (ffmpeg ends a run whose camera gives nothing after 15 s).
inline constexpr std::uint64_t kRunListBytes = kLongestSessionSeconds / 16 * 128;

// A session folder that cannot be read at all (its listing fails) is no
// fault of the client: a route that needs it answers 503 with the problem
// named, and a list of sessions names it in that session's own entry
// (report_unreadable).
class UnreadableRecording : public ApiError {
 public:
  explicit UnreadableRecording(std::string_view detail)
      : ApiError(503, "Grabación ilegible: " + std::string(detail)) {}
};

// What a reading of a session folder left out as damaged (an index or its
// run list torn by a power cut, a folder or a FIFO in a file's place, a
// time that is no number, a line naming another folder's part): damage
// costs only what it damages, a line that line, an index its own run, the
// run list the runs it lists, and the rest of the recording plays. It keeps
// the first damage, as every reader names it, and how many there were.
class RecordingDamage {
 public:
  void add(std::string what);
  bool empty() const { return count_ == 0; }
  const std::string& first() const { return first_; }
  // "Grabación dañada: " and the first damage, with how many more there
  // were; "" without damage.
  std::string text() const;

 private:
  std::string first_;
  std::size_t count_ = 0;
};

// Puts what keeps the session's video from being read (the message of an
// UnreadableRecording or of a missing drive) in the session view's `error`, after
// any other error it already had, so that the session hides neither itself
// nor the sessions listed after it.
void report_unreadable(json::Value& view, std::string problem);
// The same for what a reading skipped as damaged; nothing without damage.
void report_damage(json::Value& view, const RecordingDamage& damage);

// One part on the session timeline: `file` is a bare name of a regular
// ".mp4" file (not a link) in the session folder; `start` and `end` are
// finite, 0 <= start < end.
struct RecordedPart {
  std::string file;
  double start = 0;
  double end = 0;
};
void to_json(json::Value& value, const RecordedPart& part);

// The parts that the text of one run index of the folder named
// `folder_name` lists, `offset` added to their times, in the order of its
// lines: lines of exactly three fields whose first field's last name (after
// "/" or "\") is a file of the folder (`present`) and whose times form a
// forward range from 0. A line whose times are not numbers or, with the
// offset, not finite, and a line that names a part (".mp4") in another
// folder, is left out and added to `damage`: a bare name, or a path whose
// folder is `folder_name`, names this folder's part.
std::vector<RecordedPart> index_parts(std::string_view text, double offset,
                                      std::string_view folder_name,
                                      const std::function<bool(std::string_view)>& present,
                                      RecordingDamage& damage);

// The session's parts across all its runs, ordered by `start` (stable: runs
// in list order, lines in file order), the names of the files read and what
// the reading left out as damaged.
struct PartsReading {
  std::vector<RecordedPart> parts;
  std::vector<std::string> files;
  RecordingDamage damage;
};
// Missing files (the folder, the run list, an index, a part) are no fault.
// A run's index is a ".csv" of the folder, and a line names a part only when
// its file is a regular ".mp4" file of the folder: never an index, the run
// list, the recorder's log or a link. A run list entry naming an index in
// another folder is damage, as index_parts says of a part. Throws
// UnreadableRecording only for a folder that cannot be listed.
PartsReading read_recording(const std::filesystem::path& folder);

// The parts of read_recording for a reader that must see the recording
// whole or not at all (the sweep of torn parts, which may remove what no
// index lists): throws UnreadableRecording naming the first damage too.
PartsReading read_recorded_parts(const std::filesystem::path& folder);

// Whether the run index `index` (a bare name) of the folder lists a part:
// that run's recording has begun. A line of no length, one naming no part
// the folder holds, or a damaged one, is none. Throws UnreadableRecording
// for a folder or an index that cannot be read.
bool run_lists_a_part(const std::filesystem::path& folder, std::string_view index);

// The part `name` of the folder opened for an answer or for a program this
// process starts, once the caller found `name` among the session's parts:
// the regular file itself, never through a link, so that a swap after the
// reading cannot hand out another file. Throws ApiError 404 "Fragmento no
// disponible" when the file is no longer such a part.
platform::RegularFile open_recorded_part(const std::filesystem::path& folder,
                                         std::string_view name);

// Parts of the folder opened so for a program this process starts (ffmpeg),
// to be held for as long as it runs: `paths[i]` names the part `names[i]`
// for it, so that it reads the files that were checked. Throws as
// open_recorded_part.
struct PartsForChild {
  std::vector<platform::RegularFile> files;
  std::vector<std::string> paths;
};
PartsForChild open_parts_for_child(const std::filesystem::path& folder,
                                   const std::vector<std::string>& names);

// The run list as stored, members the readers do not use kept, for a
// recovery that extends it; an empty array when there is none. Throws
// UnreadableRecording.
json::Value read_recovery_list(const std::filesystem::path& folder);

}  // namespace zivora::media
