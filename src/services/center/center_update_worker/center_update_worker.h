#pragma once
// The "center-update" service: one job, run from the recovery copy of the
// old Center once that Center has exited. It backs up the Center's settings
// and accounts, runs the verified Center installer over the program folder,
// starts the new Center and checks it; when anything fails from the
// installer on, it puts the old program and settings back, starts the old
// Center and checks that one. The outcome goes into updates/status.json.
// The worker records itself in updates/worker-active.json while it runs;
// a start of the Center that finds the update marked and the worker gone
// has a new one take the job up (center_update_settle.h).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "shared/updates/update_profile.h"

namespace zivora::center {

struct CenterWorkerLimits {
  std::chrono::duration<double> center_lock{60};
  std::chrono::milliseconds installer{240000};
  std::chrono::milliseconds stop{45000};
  std::chrono::duration<double> center_lock_again{45};
  int health_tries = 90;
  std::chrono::milliseconds health_timeout{1000};
  std::chrono::milliseconds health_pause{300};
  // Empty: the build's.
  std::optional<updates::UpdateProfile> profile;
  // Unseals the Center's saved control token; empty: the Center's own.
  identity::Protector protect;
};

// Starts the Center of `install` on `data` and `port` for the worker's
// check (--no-browser --update-restart), detached, its output appended to
// updates/restart.log; does not wait.
void start(const std::filesystem::path& install, const std::filesystem::path& data, int port);

// Returns once the Center on `port` answers GET "/api/updates" to the saved
// control token with `expected` and the Center's product. UpdateError "El
// Centro actualizado no pudo iniciar" after the last try.
void health(const std::filesystem::path& data, int port, const std::string& expected,
            const CenterWorkerLimits& limits = {});

// The whole job of `job_path`. Returns after a checked installation; else
// records the failure, restores the old Center where it can and throws the
// error that ended the job.
void run(const std::filesystem::path& job_path, const CenterWorkerLimits& limits = {});

// The job of a worker that ended before it finished, taken up by a new one
// (--resume) from how far it had gone: cut off before its installer,
// nothing changed and the request is withdrawn; after an installer that
// ended well, the new Center is checked and kept once it passes; otherwise,
// or when it fails, the old program and settings come back and the old
// Center is checked. Records the outcome; throws when no Center came back.
void resume(const std::filesystem::path& job_path, const CenterWorkerLimits& limits = {});

// Entry of the "center-update" service (--job, --resume; anything else:
// exit 2).
void update_worker_main();

}  // namespace zivora::center
