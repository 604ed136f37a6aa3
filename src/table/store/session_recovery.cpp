// Resuming an interrupted recording in a new recording run of the same
// session, placed on the session timeline so that the unrecorded gap stays
// visible.
#include <algorithm>

#include "common/api_error.h"
#include "common/problem_log.h"
#include "common/random.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "shared/media/recorded_parts.h"
#include "table/store/recovery_runs.h"
#include "table/store/store_core.h"
#include "table/store/stored_text.h"

namespace zivora::store {
namespace fs = std::filesystem;

void StoreCore::sweep_recovery_folders() {
  // Only an interrupted session can be recovered, and a recovery cut short
  // leaves its session interrupted: no other folder can hold a run list's
  // temporary, and a folder of thousands of parts is never listed for none.
  const std::vector<std::string> interrupted = db([](sqlite::Connection& connection) {
    std::vector<std::string> ids;
    for (const sqlite::Row& row :
         connection.query("SELECT id FROM sessions WHERE status='interrupted'")) {
      ids.push_back(row.get<std::string>(0));
    }
    return ids;
  });
  for (const std::string& sid : interrupted) {
    try {
      platform::sweep_temporaries(media(sid));
    } catch (const std::exception& error) {
      // A media root that cannot be placed now is swept at a later start.
      log_problem("sesión " + sid, error.what());
    }
  }
}

json::Value StoreCore::recover(std::string_view sid) {
  platform::LockGuard guard(lock_);
  if (update_pending) throw ApiError(409, "Actualización en curso; espera a que termine");
  const json::Value view = session(sid);
  const std::string id = view.at("id").get<std::string>();
  const std::string status = view.at("status").get<std::string>();
  if ((status == "starting" || status == "recording") && processes_.contains(id)) return view;
  if (status != "interrupted") {
    throw ApiError(409, "Solo se puede recuperar una grabación interrumpida");
  }
  // The session's one run: a resume never starts a second.
  if (has_live_run(id)) return view;

  const json::Value parts = segments(id);
  const double end = parts.empty() ? 0.0 : parts.back().at("end").get<double>();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::system_clock::now() -
                                    parse_time_text(view.at("created").get<std::string>()))
          .count();
  const double offset = std::max(end, elapsed);
  const std::string prefix = "recovery-" + uuid4_hex();

  // Nothing is written under a mount point whose drive is gone.
  const fs::path folder = present_media(id);
  json::Value runs = media::read_recovery_list(folder);
  json::Value record = json::Value::object();
  record["index"] = prefix + ".csv";
  record["offset"] = offset;
  record["startedAt"] = now();
  runs.push_back(std::move(record));
  // The list names the run once it runs: a refused resume (no room, no
  // capture) leaves the list as it was.
  spawn(id, prefix + ".csv", prefix);
  try {
    write_recovery_runs(folder, runs);
  } catch (...) {
    // A run the list does not name would be read as nobody's.
    Recorder unnamed = std::move(processes_.at(id));
    processes_.erase(id);
    note_recorders();
    end_recorder(unnamed.process, id);
    throw;
  }
  db([&](sqlite::Connection& connection) {
    connection.execute("UPDATE sessions SET status='starting',error=NULL WHERE id=?", id);
  });
  json::Value detail = json::Value::object();
  detail["previousEnd"] = end;
  detail["resumedAt"] = offset;
  detail["gapSeconds"] = offset - end;
  event(id, "session.recovery_requested", json::write(detail, kStoredForm));
  return session(id);
}

}  // namespace zivora::store
