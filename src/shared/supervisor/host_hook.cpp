#include "shared/supervisor/host_hook.h"

#include <chrono>
#include <fstream>

#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "platform/volumes.h"
#include "shared/supervisor/evidence.h"
#include "shared/supervisor/watch_service.h"

namespace zivora::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kOwnExit{5};

}  // namespace

std::optional<SidecarHandle> launch(const fs::path& config_path, const json::Value& config,
                                    const EntryBuilder& entry, const JobFactory& job_factory) {
  try {
    SidecarHandle handle;
    handle.root = safe_directory(evidence_folder(config.at("dataDir").get<std::string>()));
    handle.log = handle.root.parent_path() / "supervisor.log";
    if (!std::ofstream(handle.log, std::ios::binary | std::ios::trunc))
      throw OsError("Cannot empty " + handle.log.string());
    handle.job = job_factory();
    platform::SpawnOptions options;
    options.in = platform::Redirect::inherit();
    options.out = platform::Redirect::append_to(handle.log);
    options.err = platform::Redirect::append_to(handle.log);
    // A job of its own; like every child, it never outlives the host.
    options.new_process_group = true;
    handle.process = platform::Process::spawn(entry("diagnostic-supervisor", config_path), options);
    handle.job->add(handle.process);
    return handle;
  } catch (const std::exception&) {
    // The job, when made, ends a child already in it as it goes.
    return std::nullopt;
  }
}

void close(std::optional<SidecarHandle>& handle) {
  if (!handle) return;
  const fs::path stop = handle->root / kStopFile;
  try {
    if (platform::is_link_or_mount_point(stop)) throw InvalidValue(kUnsafeStopPath);
    // A rename puts the file in place of whatever the name holds, never
    // writing through a link put there meanwhile.
    identity::atomic_text(stop, "");
    handle->process.wait_for(kOwnExit);
  } catch (const std::exception&) {
    // The job's close below ends the sidecar however this went.
  }
  handle->job->close();
  handle.reset();
}

}  // namespace zivora::supervisor
