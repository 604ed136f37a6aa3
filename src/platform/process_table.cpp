#include "platform/process_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zivora::platform {
namespace fs = std::filesystem;
namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<int> pid_of(const std::string& name) {
  int pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<ProcessEntry> read_process(int pid) {
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks and parentheses itself.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessEntry entry;
  entry.pid = pid;
  std::string skip;
  fields >> entry.state >> entry.parent >> entry.group;
  // Fields 6 to 21, then the start time.
  for (int field = 6; field <= 21; ++field) fields >> skip;
  fields >> entry.started;
  if (!fields) return std::nullopt;
  return entry;
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::error_code error;
  for (const auto& item : fs::directory_iterator("/proc", error)) {
    const auto pid = pid_of(item.path().filename().string());
    if (!pid) continue;
    if (auto entry = read_process(*pid)) table.push_back(*entry);
  }
  return table;
}

fs::path process_executable(int pid) {
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? fs::path() : target;
}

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

std::vector<int> own_processes() {
  std::vector<int> pids;
  std::error_code error;
  const uid_t me = ::getuid();
  for (const auto& item : fs::directory_iterator("/proc", error)) {
    const auto pid = pid_of(item.path().filename().string());
    if (!pid) continue;
    struct stat info {};
    if (::stat(item.path().c_str(), &info) == 0 && info.st_uid == me) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace zivora::platform
