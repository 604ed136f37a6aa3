#include "services/update_worker/interrupted_update.h"

#include <system_error>

#include "base/program/config.h"
#include "common/file_bytes.h"
#include "services/install/restore_program.h"
#include "services/update_worker/worker_job.h"
#include "shared/updates/update_files.h"

namespace zivora::updates::worker {

namespace fs = std::filesystem;

void recover_interrupted_update(const fs::path& config_path, const fs::path& program) {
  const fs::path directory = update_directory(app::load_config(config_path));
  const fs::path request = directory / "installing.json";
  std::error_code error;
  const auto requested = fs::last_write_time(request, error);
  // A journal older than the request is an earlier, finished update's.
  const auto latest = install::latest_recovery(program, config_path);
  if (!error && latest && fs::last_write_time(*latest / "transaction.json") >= requested)
    install::restore_program(*latest, config_path);
  for (const char* name : {"request.json", "installing.json", "worker-active.json"})
    remove_quietly(directory / name);
  write_status(directory, {{"phase", "error"}, {"message", kUpdateNotCompleted}});
}

}  // namespace zivora::updates::worker
