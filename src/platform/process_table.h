#pragma once
// What the kernel tells of running processes through /proc: each one's
// parent, group, state and start time, its executable and its arguments.
// Readers never throw for a process that vanished meanwhile: it is simply
// absent from the answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::platform {

struct ProcessEntry {
  int pid = 0;
  int parent = 0;
  int group = 0;
  char state = '?';  // 'Z' for a process that ended and waits to be reaped
  // Live threads of its group (field 20): a leader already 'Z' whose other
  // threads are still ending keeps the group's files and sockets open.
  int threads = 0;
  // Ticks since boot at which it started (field 22 of /proc/<pid>/stat):
  // together with the pid it names one process for good.
  std::uint64_t started = 0;
};

// One /proc/<pid>/stat, or nullopt when the process is gone or unreadable.
std::optional<ProcessEntry> read_process(int pid);
// Every process of the system at this moment.
std::vector<ProcessEntry> process_table();
// The processes descending from `root` (not itself): far fewer reads than
// the whole table when the kernel lists each thread's children, the whole
// table's parent links otherwise. A process started or ended meanwhile may
// be missing.
std::vector<ProcessEntry> process_tree(int root);

// The executable of a process (/proc/<pid>/exe, without the " (deleted)"
// of a replaced file); empty when unreadable.
std::filesystem::path process_executable(int pid);
// The arguments of a process (/proc/<pid>/cmdline); empty when unreadable.
std::vector<std::string> process_arguments(int pid);
// The value a process was started with for the environment variable
// `name` (/proc/<pid>/environ); nullopt when it has none or is unreadable.
std::optional<std::string> process_variable(int pid, std::string_view name);
// The processes of this account, by pid.
std::vector<int> own_processes();

}  // namespace zivora::platform
