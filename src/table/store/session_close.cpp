// Session close: stops the recorder gently with its stop command, by force
// after the grace period, and closes the session for good; and the end of a
// recorder that the close and the monitor share.
#include <algorithm>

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

json::Value StoreCore::close(std::string_view sid, std::string_view reason) {
  platform::LockGuard guard(lock_);
  const json::Value view = session(sid);
  const std::string status = view.at("status").get<std::string>();
  if (status == "closed" || status == "failed") return view;
  const std::string id = view.at("id").get<std::string>();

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
  const bool forced = recorder && !end_recorder(recorder->process, id);
  if (recorder) sweep_torn_parts(id);

  db([&](sqlite::Connection& connection) {
    connection.execute(
        "UPDATE sessions SET status='closed',closed=?,error=CASE WHEN ? THEN ? ELSE error END "
        "WHERE id=?",
        now(), forced, kForcedClose, id);
  });
  event(id, "session.closed", reason);
  return session(id);
}

}  // namespace zivora::store
