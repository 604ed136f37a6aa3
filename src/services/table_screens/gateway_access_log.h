#pragma once
// `table-access.log` of the gateway: one JSON line per answer that the
// gateway starts, {"at": <Unix seconds>, "ip": <client>, "path": <path>,
// "status": <status>}, appended and never rotated. Share-link paths (those
// beginning "/s/") are written as "/s/[enlace-privado]" so that no link's
// token reaches the log.
//
// A forwarded answer streams, so its line waits for its end: `at` still says
// when it started, and an answer that did not reach the screen whole ends
// its line with "cut": "client" (the screen went away) or "cut": "target"
// (the target's answer broke off after it had begun).
//
// The file stays open for appending between lines and is opened anew once
// it has been rotated or removed; concurrent answers append whole lines.
// What the log promises is one line per answer with its `at`, not an order:
// no answer waits for another's line, so a line may land after that of an
// answer that began later (its client may even have asked again first);
// readers order lines by `at`.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/append_file.h"

namespace zivora::table_screens {

class AccessLog {
 public:
  explicit AccessLog(std::filesystem::path folder);

  // Appends the line of an answer being started. A line that cannot be
  // written never holds the answer back: the fault goes to standard error,
  // once until a line is written again.
  void log_request(std::string_view ip, std::string_view path, int status);
  // Appends the line of a held answer (Hold) once it has ended; `cut` is
  // empty when the answer went out whole.
  void log_ended(double at, std::string_view ip, std::string_view path, int status,
                 std::string_view cut);

  // While alive, answers started on this thread are held: they get no line
  // at their start, and their owner writes it with log_ended().
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    static bool active();
  };

  // The line without its line feed: members in this order, ", " and ": ",
  // everything outside printable ASCII escaped (bytes above 0x7F as the
  // characters U+0080 to U+00FF).
  static std::string line(double at, std::string_view ip, std::string_view path, int status,
                          std::string_view cut = {});

 private:
  void append(const std::string& line);

  const std::filesystem::path path_;
  platform::AppendFile file_;
  std::atomic<bool> failing_{false};
};

}  // namespace zivora::table_screens
