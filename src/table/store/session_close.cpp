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
  forbid_under_lock("el fin de un grabador");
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

void StoreCore::forbid_under_lock(std::string_view what) const {
  if (lock_.held_here()) throw std::logic_error(std::string(what) + " bajo el candado de la mesa");
}

std::optional<bool> StoreCore::RecorderEnding::wait(std::chrono::milliseconds wait) {
  platform::UniqueLock guard(mutex_);
  done_.wait_for(guard, wait, [this]() REQUIRES(mutex_) { return itself_.has_value(); });
  return itself_;
}

void StoreCore::RecorderEnding::done(bool itself) {
  {
    platform::LockGuard guard(mutex_);
    itself_ = itself;
  }
  done_.notify_all();
}

std::shared_ptr<StoreCore::RecorderEnding> StoreCore::retire_recorder(
    const std::string& sid, Recorder recorder, std::function<void(bool)> ended) {
  auto ending = std::make_shared<RecorderEnding>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, sid, done, ending, ended = std::move(ended),
                      recorder = std::move(recorder)]() mutable {
    const bool itself = end_recorder(recorder.process, sid);
    // A process stuck inside a drive that hangs ends only once the drive
    // answers; until then its run is alive, and no other may start.
    if (!recorder.process.wait_for(std::chrono::milliseconds(0))) {
      log_problem("grabador de " + sid, "sigue en la unidad de videos; se espera su fin");
      while (!recorder.process.wait_for(std::chrono::minutes(1))) {
      }
    }
    sweep_torn_parts(sid, recorder.folder);
    {
      platform::LockGuard guard(lock_);
      runs_in_hand_.erase(sid);
      try {
        ended(itself);
      } catch (const std::exception& error) {
        log_problem("fin del grabador de " + sid, error.what());
      }
    }
    ending->done(itself);
    *done = true;
  });
  // The thread erases it only under the lock, which this caller holds.
  runs_in_hand_.insert(sid);
  platform::LockGuard guard(retiring_mutex_);
  // Those that are done are joined at once, so that the list stays short.
  std::erase_if(retiring_, [](Retiring& retiring) {
    if (!*retiring.done) return false;
    retiring.thread.join();
    return true;
  });
  retiring_.push_back({std::move(thread), std::move(done)});
  return ending;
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

json::Value StoreCore::close(std::string_view sid, std::string_view reason, RecorderEnd end,
                             const Precondition& check) {
  // Whoever holds the lock around an awaited close would wait for the
  // recorder under it.
  const bool caller_holds_lock = lock_.held_here();
  std::string id;
  std::shared_ptr<RecorderEnding> ending;
  {
    platform::LockGuard guard(lock_);
    if (check) check();
    const json::Value view = session(sid);
    const std::string status = view.at("status").get<std::string>();
    if (status == "closed" || status == "failed") return view;
    id = view.at("id").get<std::string>();
    // A close under way ends the session; this one waits for no recorder.
    if (status == "closing" && runs_in_hand_.contains(id)) return view;
    if (caller_holds_lock && end == RecorderEnd::awaited && processes_.contains(id))
      throw std::logic_error("un cierre que espera a su grabador bajo el candado de la mesa");

    db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET status='closing' WHERE id=?", id);
    });

    // Out of the table first, so that the monitor never takes a recorder
    // that is being stopped for an interruption.
    std::optional<Recorder> recorder;
    if (auto entry = processes_.find(id); entry != processes_.end()) {
      recorder.emplace(std::move(entry->second));
      processes_.erase(entry);
      note_recorders();
    }
    if (!recorder) return finish_close(id, reason, false);
    if (end == RecorderEnd::retired) {
      retire_recorder(id, std::move(*recorder), [this, id](bool itself) REQUIRES(lock_) {
        if (itself) return;
        db([&](sqlite::Connection& connection) {
          connection.execute("UPDATE sessions SET error=? WHERE id=?", kForcedClose, id);
        });
      });
      return finish_close(id, reason, false);
    }
    const std::string closing_reason(reason);
    ending = retire_recorder(id, std::move(*recorder),
                             [this, id, closing_reason](bool itself) REQUIRES(lock_) {
                               if (status_of(id) == "closing")
                                 finish_close(id, closing_reason, !itself);
                             });
  }
  // Without the Store's lock: nothing else waits for this recorder's end.
  // A recorder stuck in a drive that hangs is past its kill by then: the
  // session closes as forced, and the run stays alive until it has ended.
  const std::optional<bool> itself =
      ending->wait(options_.stop_grace + kTerminateWait + kReapLimit + std::chrono::seconds(1));
  platform::LockGuard guard(lock_);
  // Closed by the recorder's end already, unless that failed: then here,
  // its failure reaching the caller.
  if (status_of(id) == "closing") return finish_close(id, reason, !itself.value_or(false));
  return session(id);
}

std::vector<std::string> StoreCore::end_recordings(std::string_view reason) {
  std::vector<std::pair<std::string, std::shared_ptr<RecorderEnding>>> endings;
  {
    platform::LockGuard guard(lock_);
    for (auto& [sid, recorder] : processes_)
      endings.emplace_back(sid, retire_recorder(sid, std::move(recorder), [](bool) {}));
    processes_.clear();
    note_recorders();
  }
  // They end side by side, each within its own grace.
  std::vector<std::string> forced;
  std::vector<bool> whole;
  for (const auto& [sid, ending] : endings) {
    const bool itself =
        ending->wait(options_.stop_grace + kTerminateWait + kReapLimit + std::chrono::seconds(1))
            .value_or(false);
    whole.push_back(itself);
    if (!itself) forced.push_back(sid);
  }
  platform::LockGuard guard(lock_);
  for (std::size_t i = 0; i < endings.size(); ++i) {
    const std::string& sid = endings[i].first;
    try {
      const std::string status = status_of(sid);
      if (status != "closed" && status != "failed") finish_close(sid, reason, !whole[i]);
    } catch (const std::exception& error) {
      log_problem("cierre de la grabación " + sid, error.what());
    }
  }
  return forced;
}

std::string StoreCore::status_of(const std::string& sid) const {
  return session(sid).at("status").get<std::string>();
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
