#pragma once
// Shared set-up of the replay service's tests: a data folder whose table
// database holds the tables the service reads, viewer grants, sessions and
// clips written as the table server writes them, a stand-in table server
// whose answers each test scripts, and the replay service's own listener on
// a free loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "services/replay/replay/replay.h"
#include "support/temp_dir.h"

namespace zivora::testing {

class ReplayTest : public ::testing::Test {
 protected:
  ReplayTest();
  // Ends the replay service's listener, then the service (which waits for
  // its preparations and feeds), then the stand-in table (which waits for
  // its handlers): each may run a derived fixture's or a test's code, which
  // is still whole here and no longer in the destructor.
  void TearDown() override;

  // Builds the Replay on the configuration (after the test adjusted it),
  // with a clock the test moves, and serves it on a free port.
  replay::Replay& start();
  // Stops serving and ends the Replay, whose end waits for every thread it
  // started.
  void stop();

  // A grant of `table` valid for `seconds` more (negative: lapsed); its token.
  std::string add_grant(const std::string& table = "mesa-01", double seconds = 3600,
                        bool revoked = false, std::string token = {});
  void revoke_all();
  std::string add_session(const std::string& status = "recording",
                          const std::string& table = "mesa-01");
  // Records in `media_roots`, as the table server does, that the session
  // lies under `root` rather than the data folder.
  void place_session(const std::string& sid, const std::filesystem::path& root);
  std::string add_clip(const std::string& sid, double start, double end,
                       const std::string& status = "ready", double created = 0);
  void set_clip_status(const std::string& cid, const std::string& status);

  // A request to the replay service; `token` goes into Authorization.
  http::ClientResponse call(const std::string& method, const std::string& path,
                            const std::string& token = {}, const std::string& body = {},
                            http::Headers headers = {});
  // POST with the marker header and a JSON body.
  http::ClientResponse post(const std::string& path, const std::string& token,
                            const json::Value& body);
  replay::Grant grant_of(const std::string& token) { return replay->auth(token); }

  // The stand-in table server's answer to each request; 404 by default.
  void on_table_request(std::function<void(http::Request&, http::Response&)> answer);
  std::uint16_t table_port() const;

  TempDir temp;
  std::filesystem::path data;
  json::Value config;
  std::atomic<double> now{1000.0};
  std::unique_ptr<replay::Replay> replay;
  std::unique_ptr<http::Server> server;

 private:
  std::mutex answer_lock_;
  std::function<void(http::Request&, http::Response&)> answer_;
  std::unique_ptr<http::Server> table_;
};

void send_json(http::Response& response, int status, const json::Value& value);

}  // namespace zivora::testing
