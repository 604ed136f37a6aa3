#include "app/services.h"

#include <vector>

#include "app/command_line.h"
#include "camera/camera_network.h"
#include "replay/replay_main.h"
#include "table_screens/gateway_main.h"
#include "table_server/table_server_main.h"

namespace zivora::app {

std::span<const ServiceRow> service_table() {
  static const std::vector<ServiceRow> rows = {
      {"recorder", &table_server::main},
      {"replay", &replay::main},
      {"gateway", &table_screens::main},
      // Hidden: the elevated side of the wired camera network change.
      {platform::kWiredChangeService, [] { camera::wired_change_service(command_line()); }},
  };
  return rows;
}

}  // namespace zivora::app
