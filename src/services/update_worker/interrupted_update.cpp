#include "services/update_worker/interrupted_update.h"

#include <optional>
#include <system_error>

#include "base/program/config.h"
#include "shared/program_install/recovery_journals.h"
#include "shared/update_launch/interrupted_job.h"
#include "shared/updates/update_files.h"

namespace zivora::update_worker {

namespace fs = std::filesystem;

namespace {

// The recovery copy whose job was made for the request `id`.
std::optional<fs::path> recovery_of(const fs::path& directory, const std::string& id) {
  std::error_code error;
  if (id.empty() || !fs::is_directory(directory / "recovery", error)) return std::nullopt;
  for (const auto& folder : fs::directory_iterator(directory / "recovery")) {
    const json::Value job = updates::read_object(folder.path() / "update-job.json");
    const auto named = job.find(updates::kRequestId);
    if (named != job.end() && *named == id) return folder.path();
  }
  return std::nullopt;
}

}  // namespace

void settle_installation(const fs::path& config_path, const fs::path& program) {
  program_install::settle_unfinished(program, config_path);
}

bool take_up_interrupted_update(const fs::path& config_path) {
  const fs::path directory = updates::update_directory(program::load_config(config_path));
  update_launch::InterruptedJob job;
  job.directory = directory;
  job.program_name = updates::kProgramName;
  job.recovery = [&] {
    const json::Value request = updates::read_object(directory / "installing.json");
    const auto id = request.find(updates::kRequestId);
    return recovery_of(directory,
                       id != request.end() && id->is_string() ? id->get<std::string>() : "");
  };
  job.resume = [&](const fs::path& recovery) -> std::vector<std::string> {
    return {(recovery / updates::kProgramName).string(),
            "--service",
            "update",
            "--config",
            config_path.string(),
            "--job",
            (recovery / "update-job.json").string(),
            "--resume"};
  };
  job.withdrawn = {"request.json", "installing.json", "worker-active.json"};
  job.withdrawn_message = kUpdateNotCompleted;
  const update_launch::TakeUp outcome = update_launch::take_up(job);
  return outcome == update_launch::TakeUp::kRunning || outcome == update_launch::TakeUp::kTakenUp;
}

}  // namespace zivora::update_worker
