#pragma once
// A supervised child service and everything it starts, ended together.
//
// The child leads a process group of its own and, as every child of ours,
// is killed when the supervisor ends (Process with new_process_group). The
// supervisor is the reaper of its descendants'
// orphans, so a grandchild whose parent ended is re-parented to it rather
// than to init. The members of a job are the child's group and every
// descendant through /proc parent links; each note() remembers the members
// with their start times, so orphans that left the group's line of descent
// stay members.
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/process_table.h"

namespace zivora::platform {

inline constexpr const char* kJobRefused = "No se pudo crear el supervisor de procesos";
inline constexpr const char* kJobAssignRefused = "No se pudo supervisar el proceso de video";

class ProcessJob {
 public:
  // Makes this process the reaper of its descendants' orphans. Throws
  // OsError(kJobRefused) when the system refuses.
  ProcessJob();
  // Closes the job.
  ~ProcessJob();
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;

  // Puts a started child, which must lead its own process group, in the
  // job. A child that cannot be tracked is killed at once and OsError
  // (kJobAssignRefused) thrown. Does nothing on a closed job.
  void add(Process& child);

  // Remembers the members found in `table` (the whole table, or the tree
  // of the process that reaps them), and reaps members that ended after we
  // adopted them.
  void note(const std::vector<ProcessEntry>& table);

  // Stops every member (SIGSTOP until no new member appears), kills them and
  // waits up to 5 s until they have ended, so that their ports are free.
  // A second call does nothing.
  void close();

  bool open() const { return open_; }

 private:
  using Member = std::pair<int, std::uint64_t>;  // pid, start time
  std::vector<ProcessEntry> members(const std::vector<ProcessEntry>& table) const;

  bool open_ = true;
  int leader_ = -1;
  std::set<Member> noted_;
};

// Reaps every ended child of ours in `table` that is not in `keep`: orphans
// of descendants that the system handed to us as their reaper.
void reap_adopted(const std::vector<ProcessEntry>& table, const std::vector<int>& keep);

}  // namespace zivora::platform
