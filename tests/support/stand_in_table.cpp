/*
 * Runs an HTTP server whose one handler keeps every request in seen_ and answers with status_.
 * Both are guarded by mutex_, so a test can read the requests or change the status while the
 * server runs.
 */
#include "support/stand_in_table.h"

#include "common/json.h"

namespace zivora::testing {

StandInTable::StandInTable(std::uint16_t port) {
  http::ServerOptions options;
  options.port = port;
  options.log = [](const std::string&) {};
  server_ = std::make_unique<http::Server>(
      options, [this](http::Request& request, http::Response& response) {
        int status;
        {
          // One lock covers both steps and is released before the answer: a client that has its
          // answer will find its request in seen().
          std::lock_guard guard(mutex_);
          seen_.push_back({request.method(), request.path(), request.body(), request.headers()});
          status = status_;
        }
        // The body for any status but 200, whatever the route.
        json::Value body = {{"error", "Credencial requerida"}};
        if (status == 200) {
          body = request.path() == "/api/v1/desktop/launch"
                     ? json::Value{{"token", std::string(43, 'A')}}
                 : request.path() == "/api/v1/desktop/shutdown"
                     ? json::Value{{"stopping", true}}
                     : json::Value{{"ready", true}, {"version", 1}};
        }
        response.send(status, {{"Content-Type", "application/json"}}, json::answer_text(body));
      });
  server_->start();
}

StandInTable::~StandInTable() { server_->stop(); }

void StandInTable::answer_with(int status) {
  std::lock_guard guard(mutex_);
  status_ = status;
}

std::vector<StandInTable::Seen> StandInTable::seen() const {
  std::lock_guard guard(mutex_);
  return seen_;
}

}  // namespace zivora::testing
