#pragma once
// The "host" service: the per-user supervisor of one table installation.
// It holds desktop-host.lock for its whole life, runs the window-control
// endpoint, starts the table's long-running services as children in jobs
// of their own, restarts them within limits, restarts "replay" and
// "gateway" when the configuration changes for them, and on the stop file
// shuts the table down in order.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "services/desktop/reach_host.h"

namespace zivora::desktop {

// The supervised services in start order; the host starts those of them
// that this build's service table holds.
inline constexpr const char* kSupervisedServices[] = {"recorder", "replay", "gateway",
                                                      "support-watch"};

// The longest the table server takes to stop in order after its shutdown
// call (a live recording and two exports closing); the host waits that and a
// margin for the recorder, the stop service that and the main listener's
// close.
inline constexpr std::chrono::seconds kTableShutdownBudget{249};
inline constexpr std::chrono::seconds kRecorderWait =
    kTableShutdownBudget + std::chrono::seconds(10);

// Hands an authorised installation (request.json of the updates folder) to
// the update worker; throws when the worker could not be started.
using UpdateLauncher = std::function<void(const std::filesystem::path& config_path)>;

// When request.json waits in the updates folder, hands it to the update
// worker: true once the worker runs. A failed hand-over is recorded in the
// updates folder (prepare.log, the "error" status of stage "prepare") and
// the request withdrawn, so the table runs on.
bool hand_over_update(const json::Value& config, const std::filesystem::path& config_path,
                      const UpdateLauncher& launch_update);

// Runs the supervisor until an orderly stop or a hand-over to the update
// worker. An installation cut off is settled first, through `recovery`,
// and an update whose worker ended before finishing is handed to a new
// worker, which starts the table itself: the host then starts nothing.
// Throws on a fatal failure, after ending every child.
void host(const std::filesystem::path& config_path, const std::vector<std::string>& services,
          const UpdateLauncher& launch_update, const InstallationRecovery& recovery);

// The entry of the "host" service.
void host_main(const std::vector<std::string>& services, const UpdateLauncher& launch_update,
               const InstallationRecovery& recovery);

}  // namespace zivora::desktop
