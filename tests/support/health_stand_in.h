#pragma once
// A stand-in table server's health route on loopback: every request is
// answered with the status, body and delay that the test scripts, and the
// credential it carried is kept.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_server.h"

namespace zivora::testing {

class HealthStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body = R"({"status": "ok"})";
    std::chrono::milliseconds delay{0};
  };

  HealthStandIn();
  ~HealthStandIn();

  std::uint16_t port() const { return server_->port(); }
  void answer(Answer answer);
  // A JSON object {"status": "ok", "padding": "..."} of exactly `size` bytes.
  static std::string body_of_size(std::size_t size);
  // The path and Authorization of every request so far.
  std::vector<std::pair<std::string, std::string>> seen() const;

 private:
  mutable std::mutex mutex_;
  Answer answer_;                                          // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> seen_;  // guarded by mutex_
  std::unique_ptr<http::Server> server_;
};

}  // namespace zivora::testing
