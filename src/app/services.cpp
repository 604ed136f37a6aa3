#include "app/services.h"

#include <vector>

namespace zivora::app {

std::span<const ServiceRow> service_table() {
  static const std::vector<ServiceRow> rows = {};
  return rows;
}

}  // namespace zivora::app
