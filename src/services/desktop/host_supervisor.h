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
#include "shared/host_control/host_contract.h"

namespace zivora::desktop {

// The supervised services in start order; the host starts those of them
// that this build's service table holds.
inline constexpr const char* kSupervisedServices[] = {"recorder", "replay", "gateway",
                                                      "support-watch"};

// Throws PortInUse for the first of the table server's, the replay
// service's and the gateway's ports (as each service reads it) that
// something on 127.0.0.1 already answers.
void check_ports_free(const json::Value& config);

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
