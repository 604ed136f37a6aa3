#include "services/update_worker/interrupted_update.h"

#include <optional>
#include <system_error>

#include "base/program/config.h"
#include "common/file_bytes.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "platform/kiosk_windows.h"
#include "platform/process.h"
#include "services/update_worker/worker_job.h"
#include "shared/program_install/recovery_journals.h"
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
  const json::Value config = program::load_config(config_path);
  const fs::path directory = updates::update_directory(config);
  // Held while the new worker is started and recorded: a second start
  // meanwhile finds it running.
  const auto lock = identity::file_lock(directory / "worker.lock");
  std::error_code error;
  if (!fs::is_regular_file(directory / "installing.json", error)) return false;
  if (updates::worker_active(config)) return true;
  const json::Value request = updates::read_object(directory / "installing.json");
  const auto id = request.find(updates::kRequestId);
  const auto recovery =
      recovery_of(directory, id != request.end() && id->is_string() ? id->get<std::string>() : "");
  if (!recovery || !fs::is_regular_file(*recovery / updates::kProgramName, error)) {
    for (const char* name : {"request.json", "installing.json", "worker-active.json"})
      remove_quietly(directory / name);
    write_status(directory, {{"phase", "error"}, {"message", kUpdateNotCompleted}});
    return false;
  }
  platform::SpawnOptions options;
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::append_to(directory / "worker.log");
  options.err = options.out;
  options.cwd = *recovery;
  // It outlives this start, as the worker it stands for would.
  options.detached = true;
  const platform::Process resumed = platform::Process::spawn(
      {(*recovery / updates::kProgramName).string(), "--service", "update", "--config",
       config_path.string(), "--job", (*recovery / "update-job.json").string(), "--resume"},
      options);
  const auto identity =
      platform::process_identity(static_cast<std::uint32_t>(resumed.pid()), updates::kProgramName);
  if (identity) {
    identity::atomic_json(directory / "worker-active.json", updates::worker_record(*identity));
  }
  return true;
}

}  // namespace zivora::update_worker
