#pragma once
// The "update" service: one job that installs a new release while the table
// is down, from a recovery copy of the previous program, and brings the
// previous program and state back when the new one fails. Also the
// "check-update" service, which tells the outside installer whether the
// program folder may be replaced now.
#include <chrono>
#include <filesystem>

#include "common/json.h"
#include "services/update_worker/host_handover.h"

namespace zivora::updates::worker {

// Merges the fields into status.json of the updates folder and writes it
// back whole; a missing or broken file counts as empty.
void write_status(const std::filesystem::path& directory, const json::Value& fields);

struct JobTimings {
  // The wait for the host to release its lock: its whole orderly stop.
  std::chrono::duration<double> host_lock;
  std::chrono::seconds installer{180};
  // The "stop" run of the recovery: the stop service's own bound.
  std::chrono::milliseconds stop;
  HostCheck host_check{};
  JobTimings();
};

// Runs the job of `job_path` for the configuration at `config_path` (both
// absolute, links resolved). Returns when the update was installed; else
// records the failure in status.json, brings back what it can and throws
// the error that ended the job.
void run_job(const std::filesystem::path& config_path, const std::filesystem::path& job_path,
             const JobTimings& timings = {});

// Entry of the "update" service (--config, --job).
void main();

// The installer check for the configuration: writes installer-check.json
// and throws the check's error when it failed.
void check_installation(const std::filesystem::path& config_path,
                        std::chrono::duration<double> host_lock = std::chrono::seconds(10));

// Entry of the "check-update" service (--config).
void check_main();

}  // namespace zivora::updates::worker
