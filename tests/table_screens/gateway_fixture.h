#pragma once
// A gateway in the test process between a client and two stand-in targets
// (the table server and the replay service), each an HTTP server that
// records what reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "services/table_screens/gateway.h"
#include "support/temp_dir.h"

namespace zivora::testing {

// A request as a target received it.
struct Seen {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
};

class StandIn {
 public:
  using Answer = std::function<void(http::Request&, http::Response&)>;
  // Answers 200 with its name as body and two cookies, unless told otherwise;
  // gives up on a reader that takes nothing for `write_timeout`.
  explicit StandIn(std::string name,
                   std::chrono::milliseconds write_timeout = http::ServerOptions().write_timeout);

  std::uint16_t port() const { return server_->port(); }
  void answer_with(Answer answer);
  std::vector<Seen> seen() const;
  void forget();

 private:
  std::string name_;
  mutable std::mutex mutex_;
  Answer answer_;           // guarded by mutex_
  std::vector<Seen> seen_;  // guarded by mutex_
  std::unique_ptr<http::Server> server_;
};

// A raw answer: status line, header fields as sent, body.
struct Answer {
  std::string status_line;
  http::Headers headers;
  std::string body;
};
Answer parse_answer(const std::string& raw);

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest();
  ~GatewayTest() override;

  std::uint16_t port() const { return gateway_->server_port(); }
  // The Host of a screen on the LAN.
  std::string lan_host() const { return "192.0.2.10:" + std::to_string(port()); }
  // A request from a LAN screen (127.0.0.2) or from this computer (127.0.0.1).
  Answer from_lan(const std::string& raw) const;
  Answer from_here(const std::string& raw) const;
  // "GET <target> HTTP/1.1" with the LAN Host.
  Answer lan_get(const std::string& target) const;
  // The access log, once it holds at least `lines` lines (at most 10 s): an
  // answer's line is written once the answer has ended, which its client
  // may see first.
  std::string access_log(std::size_t lines = 0) const;
  void restart_gateway(const std::filesystem::path& data_dir);

  TempDir dir_;
  StandIn table_{"mesa"};
  StandIn replay_{"repeticion"};
  std::unique_ptr<table_screens::Gateway> gateway_;
};

}  // namespace zivora::testing
