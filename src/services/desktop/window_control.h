#pragma once
// The host's loopback endpoint through which the kiosk page closes its own
// window, politely (POST "/close") or by force (POST "/force"), even when
// the table server hangs. It publishes its port and a fresh key in
// window-control.json beside the data folder.
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/http_server.h"
#include "common/json.h"

namespace zivora::desktop {

class WindowControl {
 public:
  using Closer = std::function<bool(const json::Value&)>;

  // Listens on 127.0.0.1 at a port the system chooses, then writes the file.
  // The configuration must hold `dataDir`, `port` and `gatewayPort`.
  explicit WindowControl(json::Value config, Closer closer = {});
  ~WindowControl();
  WindowControl(const WindowControl&) = delete;
  WindowControl& operator=(const WindowControl&) = delete;

  // Stops listening and removes the file while it is still ours.
  void close();

  std::uint16_t port() const { return server_->port(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void handle(http::Request& request, http::Response& response) const;
  bool origin(const http::Request& request) const;
  void send(const http::Request& request, http::Response& response, int status,
            const json::Value& object) const;

  const json::Value config_;
  const std::string key_;
  const Closer closer_;
  const std::filesystem::path path_;
  std::set<std::string> origins_;
  std::unique_ptr<http::Server> server_;
  bool closed_ = false;
};

}  // namespace zivora::desktop
