#pragma once
// The table-screen gateway: the one LAN port through which the table
// screens (phones, tablets, monitors beside the table) reach the table. It
// answers its health check and the screens' shared files itself, forwards an
// allow-list of paths to the table server and the replay service on this
// computer, and lets the table's configuration through only for the table's
// own computer (gateway_handler.h).
//
// One HTTP/1.0 listener, a thread per request; every answer it starts gets
// a line in `table-access.log`, a forwarded one once it has ended.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/http_server.h"
#include "common/json.h"
#include "services/table_screens/gateway_access_log.h"

namespace zivora::table_screens {

// Set once before serving and only read afterwards.
struct ServerAttributes {
  std::string aux_host = "127.0.0.1";  // the replay service's address
  std::uint16_t main_port = 8765;      // the table server's port (on 127.0.0.1)
  std::uint16_t replay_port = 8766;
  std::filesystem::path data_dir;  // where `table-access.log` lies
  // Sent to the table server with each screen's address; empty without a
  // token, and the table then sees every screen as this computer.
  std::string gateway_key;
};

// `replayHost` (never `host`), `port`, `replayPort` and `dataDir` of a
// loaded configuration, each with its default when absent, and the
// gateway's key from `apiToken`.
ServerAttributes server_attributes(const json::Value& config);

class Gateway {
 public:
  // Binds at once (std::system_error when the address cannot be bound).
  Gateway(const std::string& host, std::uint16_t port, ServerAttributes attributes);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  // The port actually bound, which the local test compares Host with.
  std::uint16_t server_port() const { return server_->port(); }
  const ServerAttributes& attributes() const { return shared_->attributes; }

  // Serves on a background thread until stop().
  void start() { server_->start(); }
  // Closes the listener; requests in progress run to their end, and keep
  // what they read alive until then.
  void stop() { server_->stop(); }
  bool wait_for_requests(std::chrono::milliseconds timeout) {
    return server_->wait_for_connections(timeout);
  }

 private:
  // What request threads read; they may outlive the Gateway.
  struct Shared {
    Shared(ServerAttributes attributes)
        : attributes(std::move(attributes)), access_log(this->attributes.data_dir) {}
    const ServerAttributes attributes;
    AccessLog access_log;
  };

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace zivora::table_screens
