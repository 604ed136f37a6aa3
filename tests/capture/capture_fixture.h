#pragma once
// Shared set-up of the capture tests: a Store on a temporary data folder
// whose camera program is real ffmpeg or a stand-in script, and a table
// server on a free loopback port with a raw client that can hold a live
// stream open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "assembly/sessions/store.h"
#include "common/http_headers.h"
#include "common/json.h"
#include "services/table/table_server/server_frame.h"
#include "support/temp_dir.h"

namespace zivora::testing {

// Stand-ins for the camera program; each ignores its arguments. Their
// blocks are seven transport packets, the first a PAT, the third a
// keyframe's start, so that a reader may begin at any of them.
enum class Camera {
  Streams,           // a 1316-byte block every 20 ms, for ever
  Gops,              // two blocks without a keyframe, then a keyframe's block and nine
                     // more, over and over, a block every 50 ms
  TearsPackets,      // the same blocks, each written in two parts that cut a packet
  Floods,            // 4 MB of them at once, then silence
  Silent,            // never writes
  OneBlockExits,     // once "camera-go" is in its folder: one block, then ends
  FailsWithAddress,  // an error naming an RTSP address with its password, then ends
  EchoesItsInput,    // its "-i" argument in ffmpeg's error forms, then ends
};
std::filesystem::path write_camera(const std::filesystem::path& folder, Camera kind);

// A configuration for the data folder `folder`: table "mesa-01", loopback
// on a port chosen at bind time.
json::Value table_config(const std::filesystem::path& folder);

// Short stop rules, so that tests need not wait the real ones.
sessions::StoreOptions quick_capture(
    std::chrono::milliseconds idle = std::chrono::milliseconds(300),
    std::chrono::milliseconds silence = std::chrono::seconds(20));

// Whether a process of that number exists and has not ended.
bool alive(int pid);
// Processes that are children of this test process and whose command line
// contains `word`.
int children_running(const std::string& word);

// One request on its own connection, read as far as the test asks.
class StreamClient {
 public:
  StreamClient(std::uint16_t port, const std::string& request_bytes);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // The status line and headers, waiting up to `limit`; empty on time-out.
  std::string head(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // At least `count` body bytes (fewer when the server closes first).
  std::string body(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The rest of the answer until the server closes; nothing when it stays
  // open past `limit`.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int socket_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// A table server with its Store, serving on a background thread.
class TableServerTest : public ::testing::Test {
 protected:
  void start_server(json::Value config, sessions::StoreOptions options = {});
  void TearDown() override;

  std::uint16_t port() const { return server->main->port(); }
  sessions::Store& store() { return *server->store; }
  // One whole answer: status, headers, body.
  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    json::Value json() const { return json::Value::parse(body); }
  };
  Answer send(const std::string& bytes);
  // The bytes of a request to this server, Host and Content-Length included.
  std::string request(const std::string& method, const std::string& target,
                      const http::Headers& headers = {}, const std::string& body = {}) const;
  // Issues a grant through the Store's component and answers its token.
  std::string grant_token(double hours = 1);

  TempDir temp;
  std::unique_ptr<table_server::TableServer> server;
};

}  // namespace zivora::testing
