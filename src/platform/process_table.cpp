/*
 * Reads facts about running processes from /proc: state and parentage, descendants, program file,
 * arguments, environment and owner. Processes come and go during a reading, so one that vanishes
 * is skipped or gives an empty result rather than an error, and a table or tree is no snapshot of
 * a single instant. read_process() parses the entries that process_table() and process_tree()
 * collect. A pid found here can be reused later, so callers that keep one should compare the start
 * time as well.
 */
#include "platform/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace zivora::platform {
namespace fs = std::filesystem;
namespace {

// Empty when unreadable: a process that ends while it is read fails the
// read itself (ESRCH), which the stream classes would throw.
std::string read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  std::array<char, 4096> buffer;
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.data(), buffer.size())) > 0)
    text.append(buffer.data(), static_cast<std::size_t>(got));
  ::close(fd);
  // A read that fails midway drops the part already read, so callers never parse a torn text.
  if (got < 0) return {};
  return text;
}

// Accepts a name that is wholly a positive decimal number: "412" gives 412, while "self", "12a",
// "0" and a number too large for int give nullopt. This picks the process folders out of /proc.
std::optional<int> pid_of(const std::string& name) {
  int pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<ProcessEntry> read_process(int pid) {
  // One plain read: the host's passes and a job's close read many of these
  // lines, and the stream classes cost more than the kernel does.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 2048> buffer;
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  // The command name in parentheses may hold blanks and parentheses itself.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // from field 3, the state
  for (std::size_t at = close + 1; at < text.size() && fields.size() < 20;) {
    if (text[at] == ' ' || text[at] == '\n') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  // An index here is the field number in the stat line minus 3, so fields[17] is field 20, the
  // thread count, and fields[19] is field 22, the start time. A line too short to reach the start
  // time is refused.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.state = fields[0][0];
  const auto number = [](std::string_view field, auto& value) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() && end == field.data() + field.size();
  };
  if (!number(fields[1], entry.parent) || !number(fields[2], entry.group) ||
      !number(fields[17], entry.threads) || !number(fields[19], entry.started)) {
    return std::nullopt;
  }
  return entry;
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::error_code error;
  for (const auto& item : fs::directory_iterator("/proc", error)) {
    const auto pid = pid_of(item.path().filename().string());
    if (!pid) continue;
    // A process that ended since its folder was listed gives nullopt and is left out.
    if (auto entry = read_process(*pid)) table.push_back(*entry);
  }
  return table;
}

// Collects the descendants of `root` breadth first, without `root` itself. `parents` is both the
// queue and the record of pids already taken; it grows inside the loops, so it is walked by index,
// as push_back may invalidate iterators. With 10 starting 20 and 20 starting 30, it goes from {10}
// to {10, 20, 30}.
std::vector<ProcessEntry> process_tree(int root) {
  std::vector<ProcessEntry> tree;
  std::vector<int> parents = {root};
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(root) + "/task";
  const fs::directory_iterator first(tasks, error);
  // The first thread of `root` serves as the probe for whether the kernel offers `children` files.
  // A `root` that is already gone also takes this branch.
  if (error || first == fs::directory_iterator() ||
      !fs::exists(first->path() / "children", error)) {
    // No lists of children: the parent links of the whole table.
    const auto table = process_table();
    for (std::size_t at = 0; at < parents.size(); ++at) {
      for (const ProcessEntry& entry : table) {
        if (entry.parent == parents[at]) {
          tree.push_back(entry);
          parents.push_back(entry.pid);
        }
      }
    }
    return tree;
  }
  // Each thread lists the children it started; orphans handed to a reaper
  // may sit with any of its threads.
  for (std::size_t at = 0; at < parents.size(); ++at) {
    const fs::path threads = "/proc/" + std::to_string(parents[at]) + "/task";
    // A process ending meanwhile only ends its list early.
    std::error_code failed;
    for (fs::directory_iterator thread(threads, failed), last; !failed && thread != last;
         thread.increment(failed)) {
      const std::string listed = read_all(thread->path() / "children");
      std::size_t start = 0;
      while (start < listed.size()) {
        std::size_t end = listed.find(' ', start);
        if (end == std::string::npos) end = listed.size();
        const auto pid = pid_of(listed.substr(start, end - start));
        start = end + 1;
        // A child that changes parent during the walk can be listed twice; taking it once keeps
        // the result free of duplicates and the loop finite.
        if (!pid || std::find(parents.begin(), parents.end(), *pid) != parents.end()) continue;
        if (auto entry = read_process(*pid)) {
          tree.push_back(*entry);
          parents.push_back(*pid);
        }
      }
    }
  }
  return tree;
}

fs::path process_executable(int pid) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  // The link cannot be read for a process that has ended, for a kernel thread, or without
  // permission; the path is then empty.
  if (error) return {};
  // A program file replaced while it runs still names the process's image.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = target.string();
  // "/opt/tool (deleted)" becomes "/opt/tool", so a comparison with the path on disk still matches
  // after an update.
  if (text.ends_with(kDeleted)) return text.substr(0, text.size() - kDeleted.size());
  return target;
}

// Arguments end with a NUL byte, so empty ones are kept: "ffmpeg\0-i\0\0" gives "ffmpeg", "-i" and
// "". The result is empty for a zombie or an unreadable process.
std::vector<std::string> process_arguments(int pid) {
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// The kernel shows the environment the process was started with, so variables it sets later
// normally do not appear here.
std::optional<std::string> process_variable(int pid, std::string_view name) {
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view entry(text.data() + start, end - start);
    // The '=' must follow the name directly, so PATH does not match "PATHEXT=x". A variable set to
    // nothing gives an empty string, not nullopt.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<int> own_processes() {
  std::vector<int> pids;
  std::error_code error;
  const uid_t me = ::getuid();
  for (const auto& item : fs::directory_iterator("/proc", error)) {
    const auto pid = pid_of(item.path().filename().string());
    if (!pid) continue;
    struct stat info {};
    // The owner of a /proc folder is normally the effective user of its process. The calling
    // process is in the list too, and one that has just ended fails the stat and is skipped.
    if (::stat(item.path().c_str(), &info) == 0 && info.st_uid == me) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace zivora::platform
