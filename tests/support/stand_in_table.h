#pragma once
// A stand-in table server for the desktop's programs: the desktop routes
// they call, answered with a status the test chooses, every request kept.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_server.h"

namespace zivora::testing {

class StandInTable {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string body;
    http::Headers headers;
  };

  // Listens on 127.0.0.1:`port` (0: a free one). Throws std::system_error
  // when the port is taken.
  explicit StandInTable(std::uint16_t port = 0);
  ~StandInTable();

  std::uint16_t port() const { return server_->port(); }
  // The status of every answer; 200 answers the route's usual body.
  void answer_with(int status);
  std::vector<Seen> seen() const;
  void stop() { server_->stop(); }

 private:
  mutable std::mutex mutex_;
  int status_ = 200;        // guarded by mutex_
  std::vector<Seen> seen_;  // guarded by mutex_
  std::unique_ptr<http::Server> server_;
};

}  // namespace zivora::testing
