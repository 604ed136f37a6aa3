#pragma once
// Managed LAN listeners: one extra listener of the table server kept on the
// computer's current LAN IPv4 address, opened again on the new address when
// DHCP changes it, closed while the computer has none, and one address text
// of the Store kept equal to where that listener can be reached ("" while
// there is none).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/config_flags.h"
#include "common/http_server.h"
#include "common/json.h"
#include "services/table/table_server/server_frame.h"

namespace zivora::table_server {

class ManagedLAN {
 public:
  // The computer's current LAN address, or nothing; asked on every pass.
  using Detector = std::function<std::optional<std::string>()>;
  // Attaches the table's routes to a listener just opened.
  using Attach = std::function<void(Listener&)>;
  // The TLS identity made for an address; absent for plain HTTP.
  using ContextFactory = std::function<http::TlsIdentity(const std::string& address)>;
  // Writes the Store's address text (lan_address or transmission_address).
  using Publish = std::function<void(const std::string&)>;

  // Publishes "" at once; opens nothing until start().
  ManagedLAN(Attach attach, Detector detector, std::uint16_t port, Publish publish,
             std::optional<ContextFactory> context_factory = std::nullopt,
             std::chrono::milliseconds pause = std::chrono::seconds(3));
  // Closes when close() was not called.
  ~ManagedLAN();
  ManagedLAN(const ManagedLAN&) = delete;
  ManagedLAN& operator=(const ManagedLAN&) = delete;

  // Starts the watch thread, whose first pass runs at once.
  void start();
  // Stops the watch (waiting at most 6 s for a pass in progress) and the
  // listener, and publishes "". No pass opens or publishes anything after
  // close() has begun, even one whose detection outlasts the wait.
  void close();

  // The address of the listener open now, if any (for tests and status).
  std::optional<std::string> address() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::future<void> ended_;  // ready once the watch thread has left its loop
};

}  // namespace zivora::table_server
