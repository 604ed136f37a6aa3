#pragma once
// The take-up of an installation whose update worker ended before it
// finished (a crash, a kill, a power cut), the same for the table's worker
// and the Center's: while installing.json marks the installation and no
// recorded worker runs, a new worker is started from the job's recovery
// copy to finish or undo it, and recorded as the running one; a request
// that never reached a job is withdrawn.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zivora::update_launch {

struct InterruptedJob {
  std::filesystem::path directory;  // the updates folder
  std::string program_name;         // the worker's executable, in the recovery copy
  // The recovery copy whose job belongs to the request; none when the
  // request never reached one.
  std::function<std::optional<std::filesystem::path>()> recovery;
  // The resumed worker's command line, started from that copy.
  std::function<std::vector<std::string>(const std::filesystem::path& recovery)> resume;
  // The files removed with a request that never reached a job.
  std::vector<std::string> withdrawn;
  // The status record of such a withdrawal.
  std::string withdrawn_message;
};

enum class TakeUp {
  kNothing,    // no installation marked
  kRunning,    // its recorded worker runs
  kTakenUp,    // a new worker was started on its job
  kWithdrawn,  // the request never reached a job and was removed
};

// Under worker.lock of the updates folder, so that two starts at once
// start one worker.
TakeUp take_up(const InterruptedJob& job);

}  // namespace zivora::update_launch
