/*
 * Gives callers a session's parts with disk faults turned into UnreadableRecording, and writes
 * such a fault into a session's view.
 */
#include "services/table/table_api/unreadable_recording.h"

#include "assembly/sessions/store.h"

namespace zivora::table_api {

json::Value readable_segments(const sessions::Store& store, std::string_view sid) {
  return read_recording([&] { return store.segments(sid); });
}

void report_unreadable(json::Value& view, const UnreadableRecording& problem) {
  std::string text = problem.message();
  // The view must already have an `error` key, since at() throws without one. An existing text "a"
  // and problem "b" become "a; b"; null or "" is simply replaced.
  if (const json::Value& own = view.at("error");
      own.is_string() && !own.get_ref<const std::string&>().empty()) {
    text = own.get<std::string>() + "; " + text;
  }
  view["error"] = text;
}

}  // namespace zivora::table_api
