// Session close: stops the recorder gently with its stop command, by force
// after the grace period, and closes the session for good; and the end of a
// recorder that the close and the monitor share.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "common/problem_log.h"
#include "platform/errors.h"
#include "table/store/store_core.h"

namespace zivora::store {

namespace {
// ffmpeg writes its last part's end on the terminate signal at once; this
// only bounds the wait.
constexpr std::chrono::seconds kTerminateWait{5};
// A killed process is reaped at once; this only bounds the wait.
constexpr std::chrono::seconds kReapLimit{10};

// Whether an ended recorder ran its own way out rather than dying of a
// signal.
bool ended_itself(const std::optional<int>& status) { return status && *status >= 0; }

}  // namespace

bool StoreCore::end_recorder(platform::Process& process, std::string_view sid) const {
  struct CloseInput {
    platform::Process& process;
    ~CloseInput() {
      try {
        process.close_stdin();
      } catch (const std::exception& error) {
        log_problem("cierre de la entrada del grabador", error.what());
      }
    }
  } close_input{process};
  if (!process.running()) return true;
  const std::string context = "parada del grabador de " + std::string(sid);
  // One grace period covers both the write and the wait.
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_grace;
  try {
    if (process.write_stdin("q\n", options_.stop_grace)) {
      const auto left = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
      if (const auto status = process.wait_for(left)) return ended_itself(status);
    }
  } catch (const OsError& error) {
    log_problem(context, error.what());
  }
  process.terminate();
  if (const auto status = process.wait_for(kTerminateWait)) return ended_itself(status);
  process.kill();
  if (!process.wait_for(kReapLimit)) log_problem(context, "no terminó tras kill");
  return false;
}

void StoreCore::retire_recorder(const std::string& sid, Recorder recorder,
                                std::function<void(bool)> ended) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread(
      [this, sid, done, ended = std::move(ended), recorder = std::move(recorder)]() mutable {
        const bool itself = end_recorder(recorder.process, sid);
        {
          platform::LockGuard guard(lock_);
          ending_.erase(sid);
          try {
            ended(itself);
          } catch (const std::exception& error) {
            log_problem("fin del grabador de " + sid, error.what());
            // Back in the table, ended: the monitor's next pass finds it dead
            // and tries again, rather than leaving a live session unwatched.
            processes_.insert_or_assign(sid, std::move(recorder));
            note_recorders();
          }
        }
        *done = true;
      });
  // The thread erases it only under the lock, which this caller holds.
  ending_.insert(sid);
  platform::LockGuard guard(retiring_mutex_);
  // Those that are done are joined at once, so that the list stays short.
  std::erase_if(retiring_, [](Retiring& retiring) {
    if (!*retiring.done) return false;
    retiring.thread.join();
    return true;
  });
  retiring_.push_back({std::move(thread), std::move(done)});
}

void StoreCore::join_retired_recorders() {
  while (true) {
    std::vector<Retiring> joining;
    {
      platform::LockGuard guard(retiring_mutex_);
      joining.swap(retiring_);
    }
    if (joining.empty()) return;
    for (Retiring& retiring : joining) retiring.thread.join();
  }
}

json::Value StoreCore::close(std::string_view sid, std::string_view reason, RecorderEnd end) {
  std::string id;
  std::optional<Recorder> recorder;
  {
    platform::LockGuard guard(lock_);
    const json::Value view = session(sid);
    const std::string status = view.at("status").get<std::string>();
    if (status == "closed" || status == "failed") return view;
    // A close under way ends the session; this one waits for no recorder.
    if (status == "closing" && ending_.contains(sid)) return view;
    id = view.at("id").get<std::string>();

    db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET status='closing' WHERE id=?", id);
    });

    // Out of the table first, so that the monitor never takes a recorder
    // that is being stopped for an interruption.
    if (auto entry = processes_.find(id); entry != processes_.end()) {
      recorder.emplace(std::move(entry->second));
      processes_.erase(entry);
      note_recorders();
    }
    if (!recorder) return finish_close(id, reason, false);
    if (end == RecorderEnd::retired) {
      retire_recorder(id, std::move(*recorder), [this, id](bool itself) {
        sweep_torn_parts(id);
        if (itself) return;
        db([&](sqlite::Connection& connection) {
          connection.execute("UPDATE sessions SET error=? WHERE id=?", kForcedClose, id);
        });
      });
      return finish_close(id, reason, false);
    }
    ending_.insert(id);
  }
  // Without the Store's lock when nobody above holds it: nothing else
  // waits for this recorder's end.
  const bool forced = !end_recorder(recorder->process, id);

  platform::LockGuard guard(lock_);
  ending_.erase(id);
  sweep_torn_parts(id);
  return finish_close(id, reason, forced);
}

json::Value StoreCore::finish_close(const std::string& sid, std::string_view reason, bool forced) {
  db([&](sqlite::Connection& connection) {
    connection.execute(
        "UPDATE sessions SET status='closed',closed=?,error=CASE WHEN ? THEN ? ELSE error END "
        "WHERE id=?",
        now(), forced, kForcedClose, sid);
  });
  event(sid, "session.closed", reason);
  return session(sid);
}

}  // namespace zivora::store
