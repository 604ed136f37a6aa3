#pragma once
// A table server for tests: a Store over a temporary data folder, the table
// request handler and one loopback listener on a port chosen at run time,
// with a raw HTTP client that sends requests byte for byte (Host, lengths
// and bodies as the test writes them), and a stand-in camera that streams a
// few seconds of ffmpeg's test pattern as MPEG-TS.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assembly/sessions/store.h"
#include "common/http_headers.h"
#include "common/http_server.h"
#include "common/json.h"
#include "services/table/table_api/handler.h"
#include "support/temp_dir.h"

namespace zivora::testing {

struct RawAnswer {
  std::string status_line;
  int status = 0;
  http::Headers headers{};
  std::string body;
  json::Value json() const { return json::Value::parse(body); }
};

// The display credential that an answer's Set-Cookie of `dur_urorado`
// carries; empty without one.
std::string display_credential(const RawAnswer& answer);

// Sends `bytes` from the loopback address `from` to 127.0.0.1:port and
// reads the answer until the server closes the connection.
RawAnswer exchange(std::uint16_t port, const std::string& bytes,
                   const std::string& from = "127.0.0.1");

struct RawRequest {
  std::string method = "GET";
  std::string target = "/";
  // Host is "127.0.0.1:<port>" unless given here; "" leaves it out.
  std::optional<std::string> host{};
  http::Headers headers{};
  // Sent with a Content-Length of its size unless `headers` name one.
  std::optional<std::string> body{};
  // The client's loopback address.
  std::string from = "127.0.0.1";
};

// Streams the test pattern as MPEG-TS, H.264 with a keyframe every second,
// for as long as a reader stays.
class TestCamera {
 public:
  TestCamera();
  ~TestCamera();
  std::string url() const;

 private:
  std::unique_ptr<http::Server> server_;
};

class TableFixture {
 public:
  // `extra` is merged over the base configuration (apiToken, tableId,
  // dataDir, source).
  // `adjust` may change the Store's options before it is built.
  explicit TableFixture(const json::Value& extra = json::Value::object(),
                        const std::function<void(sessions::StoreOptions&)>& adjust = {});
  ~TableFixture();

  static constexpr const char* kToken = "prueba-token-administrador-0123456789abcdef";
  // The table's LAN address on a managed network (desktop mode).
  static constexpr const char* kLanAddress = "192.168.77.10";

  std::uint16_t port() const { return server_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::filesystem::path& root() const { return root_; }
  sessions::Store& store() { return *store_; }
  // Wired before the first request, like the table server does.
  table_api::Handler& handler() { return *handler_; }
  TempDir& dir() { return dir_; }

  RawAnswer send(RawRequest request) const;
  // The common credentials, ready to add to a request's headers.
  http::Headers bearer() const { return {{"Authorization", std::string("Bearer ") + kToken}}; }
  // The local owner's session, creating the owner at the first call (the
  // delivered build demands it of the panel's administration requests).
  const std::string& owner_session();
  // The panel cookie with the owner's session, the marker header and the
  // same origin: what the administration page of this computer sends.
  http::Headers panel();

  // Records from the stand-in camera through the real segment recorder.
  void attach_camera();

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<sessions::Store> store_;
  std::unique_ptr<table_api::Handler> handler_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<TestCamera> camera_;
  std::string owner_session_;
};

}  // namespace zivora::testing
