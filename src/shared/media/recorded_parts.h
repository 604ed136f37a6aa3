#pragma once
// The recorded parts of a session folder, read one way for every reader:
// the table's session lists, timeline, media and clips, the Center's copies,
// the retention estimate and the screens' review. The folder holds the
// parts, one CSV index per recording run and `recoveries.json`, the list of
// the runs after the first; only regular files are read, and a recording
// that cannot be read has one name everywhere.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/api_error.h"
#include "common/json.h"

namespace zivora::media {

inline constexpr const char* kFirstIndex = "segments.csv";
inline constexpr const char* kRecoveryList = "recoveries.json";

// A session's recording files damaged on disk (an index or its run list
// torn by a power cut, a folder or a FIFO in a file's place, a time that is
// no number) are no fault of the client: a route that needs them answers
// 503 with the problem named, and a list of sessions names it in that
// session's own entry (report_unreadable).
class UnreadableRecording : public ApiError {
 public:
  explicit UnreadableRecording(std::string_view detail)
      : ApiError(503, "Grabación ilegible: " + std::string(detail)) {}
};

// Puts the problem in the session view's `error`, after any error it
// already had, so that the session hides neither itself nor the sessions
// listed after it.
void report_unreadable(json::Value& view, const UnreadableRecording& problem);

// One part on the session timeline: `file` is a bare name of a regular file
// in the session folder; `start` and `end` are finite, 0 <= start < end.
struct RecordedPart {
  std::string file;
  double start = 0;
  double end = 0;
};
void to_json(json::Value& value, const RecordedPart& part);

// The parts that the text of one run index lists, `offset` added to their
// times, in the order of its lines: lines of exactly three fields whose
// first field's last name (after "/" or "\") is a file of the folder
// (`present`) and whose times form a forward range from 0. Throws
// InvalidValue for such a line whose times are not numbers or, with the
// offset, not finite.
std::vector<RecordedPart> index_parts(std::string_view text, double offset,
                                      const std::function<bool(std::string_view)>& present);

// The session's parts across all its runs, ordered by `start` (stable: runs
// in list order, lines in file order), and the names of the files read.
struct PartsReading {
  std::vector<RecordedPart> parts;
  std::vector<std::string> files;
};
// Missing files (the folder, the run list, an index, a part) are no fault.
// Throws UnreadableRecording.
PartsReading read_recorded_parts(const std::filesystem::path& folder);

// The run list as stored, members the readers do not use kept, for a
// recovery that extends it; an empty array when there is none. Throws
// UnreadableRecording.
json::Value read_recovery_list(const std::filesystem::path& folder);

}  // namespace zivora::media
