#pragma once
// The service table: every process runs exactly one of these.
#include <span>
#include <string_view>

namespace zivora::app {

struct ServiceRow {
  std::string_view name;  // compared exactly, case-sensitive
  void (*entry)();
};

// The services of this build, in the order they are tried.
std::span<const ServiceRow> service_table();

}  // namespace zivora::app
