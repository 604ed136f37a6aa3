// Session close: stops the recorder gently with its stop command, by force
// after the grace period, and closes the session for good.
#include <algorithm>

#include "common/problem_log.h"
#include "platform/errors.h"
#include "table/store/store_core.h"

namespace zivora::store {

namespace {
// A killed process is reaped at once; this only bounds the wait.
constexpr std::chrono::seconds kReapLimit{10};
}  // namespace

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
  bool forced = false;
  if (recorder) {
    platform::Process& process = recorder->process;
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
    if (process.running()) {
      bool stopped = false;
      // One grace period covers both the write and the wait.
      const auto deadline = std::chrono::steady_clock::now() + options_.stop_grace;
      const auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
      };
      try {
        stopped =
            process.write_stdin("q\n", options_.stop_grace) && process.wait_for(left()).has_value();
      } catch (const OsError& error) {
        log_problem("parada del grabador de " + id, error.what());
      }
      if (!stopped) {
        forced = true;
        process.kill();
        if (!process.wait_for(kReapLimit)) log_problem("grabador de " + id, "no terminó tras kill");
      }
    }
  }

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
