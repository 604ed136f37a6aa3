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

namespace zivora::update_worker {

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
// absolute, links resolved). Returns once the new version passed its
// check, which nothing undoes after: a status that cannot be written then
// is logged, and the request stays for the next start to take up. Else
// records the failure in status.json, brings back what it can and throws
// the error that ended the job.
void run_job(const std::filesystem::path& config_path, const std::filesystem::path& job_path,
             const JobTimings& timings = {});

// The job of a worker that ended before it finished, taken up by a new one
// (--resume): what the installer's journal and the recovery copy tell of
// where it stopped decides. A new version installed whole is checked as
// the job would have (start_host) and kept once it passes; one that fails,
// or whose undoing had begun, is undone as the job's recovery does; when
// the installer never finished, or another installation replaced its files
// since, nothing is undone and the table is started as it is. Withdraws
// the request once a table runs and records the outcome; throws when no
// table came back.
void resume_job(const std::filesystem::path& config_path, const std::filesystem::path& job_path,
                const JobTimings& timings = {});

// Entry of the "update" service (--config, --job, --resume).
void main();

// The installer check for the configuration: writes installer-check.json
// and throws the check's error when it failed.
void check_installation(const std::filesystem::path& config_path,
                        std::chrono::duration<double> host_lock = std::chrono::seconds(10));

// Entry of the "check-update" service (--config).
void check_main();

}  // namespace zivora::update_worker
