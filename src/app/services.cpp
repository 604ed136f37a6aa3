#include "app/services.h"

#include <vector>

#include "replay/replay_main.h"
#include "table_server/table_server_main.h"

namespace zivora::app {

std::span<const ServiceRow> service_table() {
  static const std::vector<ServiceRow> rows = {
      {"recorder", &table_server::main},
      {"replay", &replay::main},
  };
  return rows;
}

}  // namespace zivora::app
