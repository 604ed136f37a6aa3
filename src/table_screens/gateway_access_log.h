#pragma once
// `table-access.log` of the gateway: one JSON line per answer that the
// gateway starts, {"at": <Unix seconds>, "ip": <client>, "path": <path>,
// "status": <status>}, appended and never rotated. Share-link paths (those
// beginning "/s/") are written as "/s/[enlace-privado]" so that no link's
// token reaches the log.
//
// The file is opened for each line and closed after it; nothing holds it
// between requests, and concurrent answers append whole lines.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace zivora::table_screens {

class AccessLog {
 public:
  explicit AccessLog(std::filesystem::path folder);

  // Appends the line of an answer being started. A line that cannot be
  // written never holds the answer back: the fault goes to standard error,
  // once until a line is written again.
  void log_request(std::string_view ip, std::string_view path, int status);

  // The line without its line feed: members in this order, ", " and ": ",
  // everything outside printable ASCII escaped (bytes above 0x7F as the
  // characters U+0080 to U+00FF).
  static std::string line(double at, std::string_view ip, std::string_view path, int status);

 private:
  const std::filesystem::path file_;
  std::atomic<bool> failing_{false};
};

}  // namespace zivora::table_screens
