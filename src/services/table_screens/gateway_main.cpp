#include "services/table_screens/gateway_main.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/config_flags.h"
#include "platform/stop_signals.h"
#include "services/table_screens/gateway.h"

namespace zivora::table_screens {

std::string gateway_host(const json::Value& config) {
  const auto found = config.find("gatewayHost");
  if (found == config.end()) return "0.0.0.0";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::string banner(std::uint16_t port) {
  return "Pantalla de mesa: puerto " + std::to_string(port);
}

void main() {
  // Before any thread exists, so that only the watcher receives the stop.
  platform::StopSignals signals;
  const std::filesystem::path config_path =
      program::service_config_option(program::command_line(), program::default_config(), "gateway");
  const json::Value config = program::load_config(config_path);

  Gateway gateway(gateway_host(config), gateway_port(config), server_attributes(config));
  std::filesystem::create_directories(gateway.attributes().data_dir);
  std::cout << banner(gateway.server_port()) << std::endl;
  gateway.start();

  std::atomic<bool> interrupted{false};
  signals.watch([&interrupted] { interrupted = true; });
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  signals.unwatch();
  gateway.stop();
}

}  // namespace zivora::table_screens
