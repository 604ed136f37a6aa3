#pragma once
// A session's recording files damaged on disk (an index or its list of
// recovery runs torn by a power cut, a folder the system will not read) are
// no fault of the client: a list of sessions names the problem in that
// session's own entry, and a route that needs those files answers 503.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/api_error.h"
#include "common/json.h"
#include "platform/errors.h"

namespace zivora::sessions {
class Store;
}

namespace zivora::table_api {

class UnreadableRecording : public ApiError {
 public:
  explicit UnreadableRecording(std::string_view detail)
      : ApiError(503, "Grabación ilegible: " + std::string(detail)) {}
};

// Runs `read`, which reads a session's recording files, and turns a file
// that cannot be read or parsed into UnreadableRecording.
template <class Read>
auto read_recording(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const InvalidValue& problem) {
    throw UnreadableRecording(problem.what());
  } catch (const OsError& problem) {
    throw UnreadableRecording(problem.what());
  } catch (const std::filesystem::filesystem_error& problem) {
    throw UnreadableRecording(problem.what());
  }
}

// The session's recorded parts (`Store::segments`); UnreadableRecording
// when its files cannot be read.
json::Value readable_segments(const sessions::Store& store, std::string_view sid);

// Puts the problem in the session view's `error`, after any error it
// already had, so that the session hides neither itself nor the sessions
// listed after it.
void report_unreadable(json::Value& view, const UnreadableRecording& problem);

}  // namespace zivora::table_api
