/*
 * Tracks the processes descended from a supervised child and ends them without letting a fork slip
 * away. Membership is worked out afresh from a process table, through the leader's group, the
 * parent links and the remembered pairs in noted_. Regular note() calls matter: an orphan that
 * also changed its group is recognised later only if it was noted while its link still held.
 * close() freezes the members before it kills them, then polls until they have ended or the wait
 * runs out.
 */
#include "platform/process_job.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "platform/errors.h"

namespace zivora::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kReapWait = 5s;
constexpr auto kPollStep = 20ms;
// Enough rounds for any tree that forks while it is being stopped.
constexpr int kStopRounds = 100;

// A pid may have been reused since the entry was read; the start time tells the old process from a
// new one with its number.
bool same_process(const ProcessEntry& entry) {
  const auto now = read_process(entry.pid);
  return now && now->started == entry.started;
}

}  // namespace

ProcessJob::ProcessJob() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw OsError(kJobRefused);
}

ProcessJob::~ProcessJob() { close(); }

void ProcessJob::add(Process& child) {
  if (!open_) return;
  const auto entry = read_process(child.pid());
  if (!entry || entry->group != child.pid()) {
    child.kill_group();
    throw OsError(kJobAssignRefused);
  }
  leader_ = child.pid();
  noted_.insert({entry->pid, entry->started});
}

std::vector<ProcessEntry> ProcessJob::members(const std::vector<ProcessEntry>& table) const {
  std::vector<ProcessEntry> found;
  if (leader_ < 0) return found;
  std::set<int> pids;
  // Passes repeat until one adds nothing, since the table may list a child ahead of its parent.
  // With leader 20 and rows 20, 30 (parent 40), 40 (parent 20), the first pass takes 20 and 40,
  // the second takes 30 and the third ends the loop.
  bool grew = true;
  while (grew) {
    grew = false;
    for (const ProcessEntry& entry : table) {
      if (pids.contains(entry.pid)) continue;
      if (entry.group == leader_ || noted_.contains({entry.pid, entry.started}) ||
          pids.contains(entry.parent)) {
        pids.insert(entry.pid);
        found.push_back(entry);
        grew = true;
      }
    }
  }
  return found;
}

void ProcessJob::note(const std::vector<ProcessEntry>& table) {
  if (!open_) return;
  const int self = ::getpid();
  for (const ProcessEntry& entry : members(table)) {
    noted_.insert({entry.pid, entry.started});
    // The leader's zombie is left to its Process, which collects the exit status.
    if (entry.state == 'Z' && entry.parent == self && entry.pid != leader_)
      ::waitpid(entry.pid, nullptr, WNOHANG);
  }
  // Forget members that are gone, so a reused pid is never taken for one;
  // one merely missing from the table is looked up on its own.
  std::set<std::pair<int, std::uint64_t>> listed;
  for (const ProcessEntry& entry : table) listed.insert({entry.pid, entry.started});
  std::erase_if(noted_, [&](const Member& member) {
    if (listed.contains(member)) return false;
    const auto now = read_process(member.first);
    return !now || now->started != member.second;
  });
}

void ProcessJob::close() {
  if (!open_) return;
  std::map<int, ProcessEntry> stopped;
  // A member may fork between the reading of the table and its SIGSTOP, so the table is read again
  // until a round finds nobody new.
  for (int round = 0; round < kStopRounds; ++round) {
    const auto table = process_table();
    note(table);
    bool fresh = false;
    for (const ProcessEntry& entry : members(table)) {
      if (stopped.contains(entry.pid) || entry.state == 'Z') continue;
      ::kill(entry.pid, SIGSTOP);
      stopped.emplace(entry.pid, entry);
      fresh = true;
    }
    if (!fresh) break;
  }
  // Set after the rounds, because note() does nothing on a closed job.
  open_ = false;
  for (const auto& [pid, entry] : stopped) {
    if (same_process(entry)) ::kill(pid, SIGKILL);
  }

  const int self = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + kReapWait;
  while (std::chrono::steady_clock::now() < deadline) {
    bool left = false;
    for (const auto& [pid, entry] : stopped) {
      const auto now = read_process(pid);
      if (!now || now->started != entry.started) continue;
      if (now->state == 'Z') {
        // The leader is reaped by its Process; adopted orphans by us.
        if (now->parent == self && pid != leader_) ::waitpid(pid, nullptr, WNOHANG);
        continue;
      }
      left = true;
    }
    if (!left) break;
    std::this_thread::sleep_for(kPollStep);
  }
}

void reap_adopted(const std::vector<ProcessEntry>& table, const std::vector<int>& keep) {
  const int self = ::getpid();
  for (const ProcessEntry& entry : table) {
    if (entry.parent != self || entry.state != 'Z') continue;
    if (std::find(keep.begin(), keep.end(), entry.pid) != keep.end()) continue;
    ::waitpid(entry.pid, nullptr, WNOHANG);
  }
}

}  // namespace zivora::platform
