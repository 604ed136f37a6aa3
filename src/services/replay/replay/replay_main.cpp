#include "services/replay/replay/replay_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/config_flags.h"
#include "common/exit_request.h"
#include "common/http_server.h"
#include "platform/stop_signals.h"
#include "services/replay/replay/handler.h"
#include "services/replay/replay/replay.h"
#include "services/replay/table_screens_replay/review_dvr.h"
#include "services/replay/table_screens_replay/table_live.h"
#include "services/replay/table_screens_replay/table_review.h"
#include "shared/media/media_locations.h"

namespace zivora::replay {
namespace fs = std::filesystem;
namespace {

constexpr auto kDatabaseWait = std::chrono::seconds(30);

std::optional<std::string> text_of(const json::Value& config, const char* key) {
  const auto found = config.find(key);
  if (found == config.end() || found->is_null()) return std::nullopt;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

fs::path parse_options(const std::vector<std::string>& arguments, const fs::path& fallback) {
  return program::service_config_option(arguments, fallback, "replay");
}

std::vector<std::string> listening_addresses(const json::Value& config) {
  std::optional<std::string> first = text_of(config, "replayHost");
  if (!config.contains("replayHost")) first = text_of(config, "host").value_or("127.0.0.1");
  std::vector<std::string> addresses;
  for (const auto& candidate : {first, text_of(config, "lanHost")}) {
    if (!candidate || candidate->empty()) continue;
    if (std::find(addresses.begin(), addresses.end(), *candidate) == addresses.end())
      addresses.push_back(*candidate);
  }
  return addresses;
}

std::string banner(std::uint16_t port) {
  return "Control de repeticiones disponible · puerto " + std::to_string(port);
}

void main() {
  std::atomic<bool> interrupted{false};
  // Before any thread exists, so that only the watcher receives the stop.
  platform::StopSignals signals;
  const fs::path config_path = parse_options(program::command_line(), program::default_config());
  // A request thread past the servers' bounded wait for it may still use
  // the state owner and its configuration while the process ends, so
  // neither is ever destroyed: held by statics to the end, as a leak checker
  // sees.
  static json::Value& config = *new json::Value(program::load_config(config_path));
  signals.watch([&interrupted] { interrupted = true; });
  // The table server makes the table's database, and a host starts both at
  // once: the replay waits for it a while. None at all is no failure of ours.
  const fs::path database =
      fs::path(config.at("dataDir").get<std::string>()) / media::kDatabaseName;
  const auto deadline = std::chrono::steady_clock::now() + kDatabaseWait;
  std::error_code missing;
  while (!fs::is_regular_file(database, missing)) {
    if (interrupted) return;
    if (std::chrono::steady_clock::now() >= deadline) throw ExitRequest::refusal(kNoDatabase);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  static Replay& replay = *new Replay(config);

  const std::uint16_t port = replay_port(config);
  std::vector<std::unique_ptr<http::Server>> servers;
  for (const std::string& address : listening_addresses(config))
    servers.push_back(std::make_unique<http::Server>(listener_options(address, port, config),
                                                     listener_handler(replay)));
  for (const auto& server : servers) server->start();
  std::cout << banner(port) << std::endl;

  while (!interrupted) std::this_thread::sleep_for(std::chrono::seconds(1));
  signals.unwatch();

  replay.table_review->dvr->close();
  replay.table_live->close();
  for (const auto& server : servers) server->stop();
}

}  // namespace zivora::replay
