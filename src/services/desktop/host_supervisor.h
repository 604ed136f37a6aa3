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

// Written by the host in the data folder at the end of its shutdown, before
// it lets go of its lock: {"closed": true} once the table server closed
// every recording and ended on its own, else {"closed": false, "reason":
// why not}. Deleted when a host starts.
inline constexpr const char* kStopResultFile = "desktop-stop-result.json";

// Names the process id of the replay service's starter in the environment
// of the processes that starter runs: the host sets it for each of its
// children, so that a table server under the host leaves the replay service
// to it and takes the host's replay service for no orphan.
inline constexpr const char* kReplayStarter = "ZIVORA_REPLAY_STARTER";

// Whether a host of the installation holds its lock, desktop-host.lock of
// the data folder (one attempt, which takes and releases a free lock).
bool host_running(const json::Value& config);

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
