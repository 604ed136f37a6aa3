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
  // The session as a resume finds it: its view when a run already goes on,
  // none when it waits to be resumed, refused otherwise.
  const auto resumable = [this](const json::Value& view) REQUIRES(lock_) {
    if (update_pending) throw ApiError(409, "Actualización en curso; espera a que termine");
    const std::string id = view.at("id").get<std::string>();
    const std::string status = view.at("status").get<std::string>();
    if ((status == "starting" || status == "recording") && processes_.contains(id))
      return std::optional<json::Value>(view);
    if (status != "interrupted") {
      throw ApiError(409, "Solo se puede recuperar una grabación interrumpida");
    }
    return std::optional<json::Value>();
  };
  std::string id;
  {
    platform::LockGuard guard(lock_);
    const json::Value view = session(sid);
    if (std::optional<json::Value> running = resumable(view)) return *running;
    id = view.at("id").get<std::string>();
  }
  // Outside the lock: the drive may hang. Nothing is written under a mount
  // point whose drive is gone.
  require_recordable(media_root(id));

  std::string created;
  bool media_kept = false;
  RunPlan plan;
  {
    platform::LockGuard guard(lock_);
    const json::Value view = session(id);
    if (std::optional<json::Value> running = resumable(view)) return *running;
    // The session's one run: a resume never starts a second, nor one beside
    // a recorder still being ended.
    if (has_live_run(id)) throw ApiError(409, kRunStillEnding);
    created = view.at("created").get<std::string>();
    media_kept = view.at("mediaAvailable").get<bool>();
    const std::string prefix = "recovery-" + uuid4_hex();
    plan = plan_run(id, prefix + ".csv", prefix);
  }
  // Given back whatever happens before the run is registered.
  struct InHand {
    StoreCore& store;
    const std::string& sid;
    bool held = true;
    ~InHand() {
      if (!held) return;
      platform::LockGuard guard(store.lock_);
      store.runs_in_hand_.erase(sid);
    }
  } in_hand{*this, id};

  const fs::path folder = plan.folder;
  struct Earlier {
    double end = 0;
    json::Value runs;
  };
  Earlier earlier;
  try {
    earlier = on_drive<Earlier>(folder.parent_path(), [folder, media_kept] {
      Earlier found;
      // Once retention has purged the media, no part counts.
      if (media_kept) {
        const json::Value parts = media::read_recorded_parts(folder).parts;
        if (!parts.empty()) found.end = parts.back().at("end").get<double>();
      }
      found.runs = media::read_recovery_list(folder);
      return found;
    });
  } catch (const DriveNotAnswering&) {
    throw ApiError(503, kDriveStuck);
  }
  const double end = earlier.end;
  json::Value runs = std::move(earlier.runs);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::system_clock::now() - parse_time_text(created))
          .count();
  const double offset = std::max(end, elapsed);
  json::Value record = json::Value::object();
  record["index"] = plan.index;
  record["offset"] = offset;
  record["startedAt"] = now();
  runs.push_back(std::move(record));
  // The list names the run once it runs: a refused resume (no room, no
  // capture) leaves the list as it was.
  Recorder recorder = start_recorder(plan);
  try {
    on_drive<bool>(folder.parent_path(), [folder, runs] {
      write_recovery_runs(folder, runs);
      return true;
    });
  } catch (...) {
    {
      // A run the list does not name would be read as nobody's.
      platform::LockGuard guard(lock_);
      in_hand.held = false;
      runs_in_hand_.erase(id);
      retire_recorder(id, std::move(recorder), [](bool) {});
    }
    try {
      throw;
    } catch (const DriveNotAnswering&) {
      throw ApiError(503, kDriveStuck);
    }
  }

  platform::LockGuard guard(lock_);
  in_hand.held = false;
  // A close meanwhile has the last word.
  if (!register_run(plan, std::move(recorder), status_of(id) == "interrupted")) return session(id);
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
