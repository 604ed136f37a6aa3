#include "shared/update_launch/interrupted_job.h"

#include <system_error>

#include "common/file_bytes.h"
#include "contract/identity/file_lock.h"
#include "platform/process.h"
#include "shared/updates/update_files.h"

namespace zivora::update_launch {

namespace fs = std::filesystem;

TakeUp take_up(const InterruptedJob& job) {
  // Held while the new worker is started and recorded: a second start
  // meanwhile finds it running.
  const auto lock = identity::file_lock(job.directory / "worker.lock");
  std::error_code error;
  if (!fs::is_regular_file(job.directory / "installing.json", error)) return TakeUp::kNothing;
  if (updates::worker_active(job.directory, job.program_name)) return TakeUp::kRunning;
  const std::optional<fs::path> recovery = job.recovery();
  if (!recovery || !fs::is_regular_file(*recovery / job.program_name, error)) {
    // The status first: a cut between the two leaves the request to the next
    // start, never a request withdrawn with no word of why.
    updates::merge_status_logged(job.directory / "status.json",
                                 {{"phase", "error"}, {"message", job.withdrawn_message}});
    for (const std::string& name : job.withdrawn) remove_quietly(job.directory / name);
    return TakeUp::kWithdrawn;
  }
  platform::SpawnOptions options;
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::append_to(job.directory / "worker.log");
  options.err = options.out;
  options.cwd = *recovery;
  // It outlives this start, as the worker it stands for would.
  options.detached = true;
  const platform::Process resumed = platform::Process::spawn(job.resume(*recovery), options);
  updates::record_worker(job.directory, resumed.pid(), job.program_name);
  return TakeUp::kTakenUp;
}

}  // namespace zivora::update_launch
