#pragma once
// What a start of the table finds left of an installation that was cut off
// (a killed worker, a power cut): a native installation's unfinished
// journal, settled before anything starts from the program folder, and an
// update whose worker ended before it finished, whose job a new worker
// takes up from the job's recovery copy.
#include <filesystem>

#include "shared/updates/update_files.h"

namespace zivora::update_worker {

using updates::kUpdateNotCompleted;

// program_install::settle_unfinished for the program folder of this configuration.
void settle_installation(const std::filesystem::path& config_path,
                         const std::filesystem::path& program);

// For an update whose installing.json outlived its worker: starts the
// worker of the request's recovery copy (the one whose job names the
// request's id) with --resume and records it as the running worker; true
// then, and when a worker runs already. A request that never reached a job
// is withdrawn (request.json, installing.json and worker-active.json
// removed, kUpdateNotCompleted recorded in status.json); false then, and
// when nothing is left to do.
bool take_up_interrupted_update(const std::filesystem::path& config_path);

}  // namespace zivora::update_worker
