/*
 * Turns the configuration into one evidence folder, takes that folder's lock, and only then clears
 * leftovers and opens the journal run. The loop alternates ticks with pauses until the stop file
 * shows up or an error escapes a pass. Both ways out meet at the same closing steps, with the
 * error carried along and handed to end_run last.
 */
#include "shared/supervisor/watch_service.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/clock.h"
#include "contract/identity/file_lock.h"
#include "platform/process_priority.h"
#include "platform/resource_samples.h"
#include "platform/temporary_files.h"
#include "shared/supervisor/evidence.h"
#include "shared/supervisor/supervisor.h"

namespace zivora::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr double kStatusSeconds = 10;

// Only the host's own file asks for a stop; a link put in its place does not.
bool stop_requested(const fs::path& stop) {
  std::error_code error;
  const fs::file_type type = fs::symlink_status(stop, error).type();
  return !error && type != fs::file_type::not_found && type != fs::file_type::symlink;
}

}  // namespace

void main() {
  const fs::path config_path = program::service_config_option(
      program::command_line(), program::default_config(), "diagnostic-supervisor");
  const json::Value config = program::load_config(config_path);
  program::check_api_token(config);
  const fs::path root = safe_directory(evidence_folder(config.at("dataDir").get<std::string>()));
  const fs::path stop = root / kStopFile;
  platform::lower_own_priority();
  const double uptime = platform::seconds_since_boot();
  // Held until the function returns, so it still covers end_run. With a wait of zero a second
  // sidecar fails at once.
  const auto lock = identity::single_instance_lock(root / kLockFile, std::chrono::seconds(0),
                                                   "El diagnóstico de esta mesa ya está en marcha");
  std::error_code error;
  // A stop file left from an earlier run would end the loop before its first pass. Removed only
  // under the lock, so a second sidecar cannot erase a request meant for the running one.
  fs::remove(stop, error);
  platform::sweep_temporaries(root);

  Evidence evidence(root, EvidenceOptions{.uptime = uptime});
  HealthProbe probe(config.at("port"), config.at("apiToken").get<std::string>());
  probe.start();
  std::exception_ptr failure;
  try {
    Supervisor supervisor(evidence, {{"self", static_cast<int>(::getpid())}}, &probe);
    PassPacer pacer;
    double last_status = 0;
    while (!stop_requested(stop)) {
      pacer.begin();
      try {
        supervisor.tick();
      } catch (const std::exception&) {
        // A failed tick leaves the next one to try again.
      }
      if (monotonic_now() - last_status >= kStatusSeconds) {
        // Set before the write, so a failed write also waits its 10 s.
        last_status = monotonic_now();
        const std::optional<std::string>& last_error = supervisor.last_error();
        try {
          atomic(root / "status.json",
                 {{"schema", "zivora.hp-diagnostic-status.v1"},
                  {"at", unix_now()},
                  {"run", *evidence.run()},
                  {"error", last_error ? json::Value(*last_error) : json::Value()}});
        } catch (const std::exception&) {
          // Only a failure to persist is dropped; anything else leaves the loop as `failure`.
          if (!persistence_failure(std::current_exception())) throw;
        }
      }
      pacer.pause();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after a stop and after an error alike.
  probe.close();
  end_run(evidence, failure);
}

}  // namespace zivora::supervisor
