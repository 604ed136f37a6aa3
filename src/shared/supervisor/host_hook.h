#pragma once
// How the desktop host starts the diagnostic sidecar beside the table's
// services and stops it again. Best effort: a sidecar that cannot start, or
// ends on its own, is never restarted and never stops the host.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "platform/process_job.h"

namespace zivora::supervisor {

inline constexpr const char* kUnsafeStopPath = "Unsafe diagnostic stop path";

// The command line of a service of the same executable (the host's `entry`).
using EntryBuilder =
    std::function<std::vector<std::string>(std::string_view service, const std::filesystem::path&)>;
using JobFactory = std::function<std::unique_ptr<platform::ProcessJob>()>;

struct SidecarHandle {
  std::filesystem::path root;  // the evidence folder
  platform::Process process;
  std::unique_ptr<platform::ProcessJob> job;
  // "supervisor.log" beside the evidence folder, emptied at the launch; the
  // child appends its standard output and error.
  std::filesystem::path log;
};

// Starts "diagnostic-supervisor" with the host's configuration in a job of
// its own; nothing when any step fails, and then nothing of it runs.
std::optional<SidecarHandle> launch(const std::filesystem::path& config_path,
                                    const json::Value& config, const EntryBuilder& entry,
                                    const JobFactory& job_factory);

// Makes `watch-stop` (never through a link), waits up to 5 s for the
// sidecar, then closes its job, which ends it if it still runs. Never
// fails; does nothing for an absent handle, which it leaves absent.
void close(std::optional<SidecarHandle>& handle);

}  // namespace zivora::supervisor
