#include "app/services.h"

#include <vector>

#include "base/program/command_line.h"
#include "base/program/program_paths.h"
#include "services/center/center_entry/center_main.h"
#include "services/center/center_update_worker/center_update_worker.h"
#include "services/desktop/desktop_main.h"
#include "services/desktop/host_supervisor.h"
#include "services/install/cleanup_main.h"
#include "services/install/install_main.h"
#include "services/replay/replay/replay_main.h"
#include "services/support_watch/support_watch.h"
#include "services/table/table_server/table_server_main.h"
#include "services/table_screens/gateway_main.h"
#include "services/update_worker/interrupted_update.h"
#include "services/update_worker/worker_job.h"
#include "shared/camera/camera_network.h"
#include "shared/host_control/stop_service.h"
#include "shared/supervisor/watch_service.h"
#include "shared/update_launch/launcher.h"

namespace zivora::app {
namespace {

std::vector<std::string> service_names() {
  std::vector<std::string> names;
  for (const ServiceRow& row : service_table()) names.emplace_back(row.name);
  return names;
}

// The desktop and the host start from the program folder of their
// installation.
const desktop::InstallationRecovery& installation_recovery() {
  static const desktop::InstallationRecovery recovery{[](const std::filesystem::path& config_path) {
                                                        update_worker::settle_installation(
                                                            config_path, program::ROOT());
                                                      },
                                                      &update_worker::take_up_interrupted_update};
  return recovery;
}

}  // namespace

std::span<const ServiceRow> service_table() {
  static const std::vector<ServiceRow> rows = {
      {"recorder", &table_server::main},
      {"center", &center::main},
      {"replay", &replay::main},
      {"gateway", &table_screens::main},
      {"diagnostic-supervisor", &supervisor::main},
      {"desktop", [] { desktop::main(installation_recovery()); }},
      // The host supervises the long-running services this table holds.
      {"host",
       [] {
         desktop::host_main(
             service_names(),
             [](const std::filesystem::path& config_path) {
               update_launch::launch_update(config_path);
             },
             installation_recovery());
       }},
      {"stop", &host_control::stop_main},
      {"support-watch", &support_watch::main},
      {"install-native", &install::main},
      {"cleanup", &install::cleanup_main},
      {"update", &update_worker::main},
      {"check-update", &update_worker::check_main},
      {"center-update", &center::update_worker_main},
      // Hidden: the elevated side of the wired camera network change.
      {platform::kWiredChangeService,
       [] { camera::wired_change_service(program::command_line()); }},
  };
  return rows;
}

}  // namespace zivora::app
