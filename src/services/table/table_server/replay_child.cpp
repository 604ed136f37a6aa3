/*
 * Keeps a child process running: the constructor spawns it and starts a thread that polls it,
 * spawns a successor when it exits and gives up when exits come too often. process_ has no lock;
 * the thread alone touches it until stop() has raised stopping_ and joined, and the last process
 * is ended after that.
 */
#include "services/table/table_server/replay_child.h"

#include <deque>
#include <exception>

#include "common/problem_log.h"

namespace zivora::table_server {

namespace {

constexpr std::chrono::milliseconds kWatchPoll{250};
constexpr std::chrono::seconds kRestartWindow{60};
constexpr std::size_t kRestartLimit = 3;
constexpr std::chrono::seconds kDestructorWait{5};
constexpr const char* kContext = "control de repeticiones";

std::string end_of(int status) {
  return status < 0 ? "terminó por la señal " + std::to_string(-status)
                    : "terminó con el estado " + std::to_string(status);
}

}  // namespace

ReplayChild::ReplayChild(std::vector<std::string> argv, platform::SpawnOptions options)
    : argv_(std::move(argv)),
      options_(std::move(options)),
      process_(platform::Process::spawn(argv_, options_)),
      watcher_([this] { watch(); }) {}

ReplayChild::~ReplayChild() { stop(kDestructorWait); }

void ReplayChild::watch() {
  std::deque<std::chrono::steady_clock::time_point> restarts;
  while (!stopping_) {
    const std::optional<int> status = process_.wait_for(kWatchPoll);
    // No status means the child outlived this poll; going back to the loop condition lets stop()
    // be noticed within about 250 ms.
    if (!status || stopping_) continue;
    const auto now = std::chrono::steady_clock::now();
    while (!restarts.empty() && now - restarts.front() >= kRestartWindow) restarts.pop_front();
    // What its group left goes first; the ended service is reaped as its
    // place is taken.
    process_.kill_group();
    // With exits at 0, 10, 20 and 30 s, the fourth finds three restarts in the window and ends the
    // watch; at 60 s the first would have been dropped and the child started again.
    if (restarts.size() >= kRestartLimit) {
      process_ = platform::Process();
      log_problem(kContext, end_of(*status) + " y no puede iniciar; revisa replay.log");
      return;
    }
    log_problem(kContext, end_of(*status) + "; se inicia de nuevo");
    restarts.push_back(now);
    try {
      process_ = platform::Process::spawn(argv_, options_);
    } catch (const std::exception& error) {
      log_problem(kContext, error.what());
      return;
    }
  }
}

void ReplayChild::stop(std::chrono::milliseconds wait) {
  if (stopping_.exchange(true)) return;
  if (watcher_.joinable()) watcher_.join();
  if (process_.pid() > 0 && process_.running()) process_.stop(wait);
}

}  // namespace zivora::table_server
