// Every caller of a peer meets a peer that answers at once and then sends
// its body a byte a second: each gives up within its own time for the whole
// call, however many bytes keep coming. The callers run in the development
// build's services (the gateway, the table server, its replay service, the
// Center's QA flavour) and, for the point-of-sale link that no service
// runs, in its client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "contract/center_protect/center_protect.h"
#include "e2e/build_service.h"
#include "support/center_control.h"
#include "support/central/standin_process.h"
#include "support/drip_relay.h"
#include "support/http_reply.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "table/pos/session_clients.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::Service;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";

// A peer of any kind: every request has its answer at once, a JSON object
// that names the replay service (as its health answer does) followed by
// 60000 spaces (below every caller's cap on an answer), through a relay
// that, once dripping, passes each answer's body on a byte a second. Whole,
// an answer would take most of a day.
class DrippingPeer {
 public:
  DrippingPeer()
      : server_(options(), [](zivora::http::Request&, zivora::http::Response& response) {
          response.send(200, {{"Content-Type", "application/json"}},
                        R"({"service":"rur-replay","status":"ok"})" + std::string(60000, ' '));
        }) {
    server_.start();
    relay_ = std::make_unique<zivora::testing::DripRelay>(server_.port(), 1s);
    port_ = relay_->port();
  }
  ~DrippingPeer() { end(); }

  std::uint16_t port() const { return port_; }
  void drip() { relay_->drip(true); }
  // Cuts every connection: a caller still waiting then ends too.
  void end() {
    relay_.reset();
    server_.stop();
  }

 private:
  static zivora::http::ServerOptions options() {
    zivora::http::ServerOptions options;
    options.port = 0;
    options.log = [](const std::string&) {};
    return options;
  }

  zivora::http::Server server_;
  std::unique_ptr<zivora::testing::DripRelay> relay_;
  std::uint16_t port_ = 0;
};

// A table's configuration in `dir`, with its data folder, whose table server
// and replay service are at the given ports.
fs::path table_config(const TempDir& dir, std::uint16_t port, std::uint16_t replay_port) {
  const fs::path config = dir / "config.json";
  // The replay service opens the table's database, as a table that has run
  // left it (an empty file is an empty database).
  write_file(dir / "data" / "zud.avorir", "");
  write_file(config, Value{{"apiToken", kToken},
                           {"host", "127.0.0.1"},
                           {"port", port},
                           {"replayPort", replay_port},
                           {"gatewayHost", "127.0.0.1"},
                           {"gatewayPort", 0},
                           {"tableId", "mesa-01"},
                           {"source", "testsrc"},
                           {"minimumFreeMB", 1},
                           {"dataDir", (dir / "data").string()}}
                         .dump());
  return config;
}

// The status of a request to a service of this computer; 0 without one.
std::string status_of(std::uint16_t port, const std::string& method, const std::string& path,
                      zivora::http::Headers headers = {}, const std::string& body = {}) {
  zivora::http::ClientRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers = std::move(headers);
  request.body = body;
  // Far beyond every caller's own time: the caller, not this, must end it.
  request.timeout = 120s;
  const zivora::testing::Reply reply = zivora::testing::fetch_reply(request);
  return std::to_string(reply.status) + (reply.status == 503 ? "" : " " + reply.body);
}

TEST(PeerDeadlineE2E, EveryCallerGivesUpOnAPeerThatSendsAByteASecond) {
  // The gateway forwarding a screen's request to its table server.
  TempDir gateway_dir;
  DrippingPeer gateway_target;
  gateway_target.drip();
  Service gateway("gateway", table_config(gateway_dir, gateway_target.port(), unused_port()),
                  gateway_dir / "local");
  ASSERT_TRUE(gateway.wait_for_line("Pantalla de mesa: puerto ")) << gateway.err();
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(gateway.out(), match, std::regex("Pantalla de mesa: puerto ([0-9]+)\n")));
  const auto gateway_port = static_cast<std::uint16_t>(std::stoi(match[1]));

  // The table server calling its replay service, which answered its health
  // check at the start and drips from then on.
  TempDir table_dir;
  DrippingPeer replay_peer;
  const std::uint16_t table_port = unused_port();
  Service table("recorder", table_config(table_dir, table_port, replay_peer.port()),
                table_dir / "local");
  ASSERT_TRUE(table.wait_for_line("Korvane Zivora Z9Q: ")) << table.out() << table.err();
  replay_peer.drip();

  // The replay service calling its table server.
  TempDir replay_dir;
  DrippingPeer table_peer;
  table_peer.drip();
  const std::uint16_t replay_port = unused_port();
  Service replay("replay", table_config(replay_dir, table_peer.port(), replay_port),
                 replay_dir / "local");
  ASSERT_TRUE(replay.wait_for_line("Control de repeticiones disponible")) << replay.err();

  // A table server starting beside a replay port whose health answer drips.
  TempDir starting_dir;
  DrippingPeer starting_replay;
  starting_replay.drip();

  // The Center's QA flavour calling the central authority, at the port its
  // profile names.
  zivora::testing::CentralStandIn central(
      static_cast<std::uint16_t>(std::stoi(zivora::testing::CentralStandIn::anchors()
                                               .at("authorityOrigin")
                                               .get<std::string>()
                                               .substr(std::string("https://127.0.0.1:").size()))));
  TempDir center_dir;
  const std::uint16_t center_port = unused_port();
  Service center(ZIVORA_QA_CENTER_PROGRAM,
                 {"--service", "center", "--data-dir", (center_dir / "centro").string(), "--port",
                  std::to_string(center_port), "--no-browser"},
                 {});
  ASSERT_TRUE(center.wait_for_line("Centro local listo")) << center.err();
  const std::string control = zivora::center_protect::protect(
      Value::parse(zivora::testing::read_file(center_dir / "centro" / "center.json"))
          .at("control")
          .get<std::string>(),
      true);
  central.control("/script", {{"path", "/qa/login"}, {"trickle_ms", 1000}, {"raw_size", 100000}});

  // The point-of-sale link to the table server.
  DrippingPeer pos_table;
  pos_table.drip();

  // Each caller with the time the whole call is given, and how it ends with
  // the peer that never finishes.
  const struct {
    const char* caller;
    std::chrono::seconds limit;
    std::function<std::string()> call;
    std::string outcome;
  } rows[] = {
      {"gateway to its target", 20s,
       [&] {
         const std::string self = "127.0.0.1:" + std::to_string(gateway_port);
         return status_of(gateway_port, "POST", "/api/v1/panel/connect",
                          {{"Host", self}, {"Origin", "http://" + self}, {"X-Rur-Panel", "1"}});
       },
       "503"},
      {"table server to its replay service", 12s,
       [&] {
         return status_of(table_port, "POST", "/api/v1/desktop/obs-codes",
                          {{"Authorization", std::string("Bearer ") + kToken},
                           {"Content-Type", "application/json"}},
                          R"({"name":"Portátil OBS","hours":1})");
       },
       "503"},
      {"replay service to its table server", 10s,
       [&] { return status_of(replay_port, "GET", "/api/v1/theme"); }, "503"},
      {"table server start to the replay health", 2s,
       [&] {
         Service starting("recorder",
                          table_config(starting_dir, unused_port(), starting_replay.port()),
                          starting_dir / "local");
         return std::string(starting.wait_for_line("Korvane Zivora Z9Q: ") ? "started"
                                                                           : "no banner");
       },
       "started"},
      {"Center to the central authority", 10s,
       [&] {
         zivora::http::ClientRequest request = zivora::testing::center_control_request(
             "POST", "http://127.0.0.1:" + std::to_string(center_port) + "/api/authority/login",
             control, {{"email", "dueno@qa.korvane.test"}, {"password", "x"}});
         request.timeout = 120s;
         return std::to_string(zivora::testing::fetch_reply(request).status);
       },
       "503"},
      {"point of sale to the table server", 5s,
       [&] {
         try {
           zivora::pos::ZudAvedir("http://127.0.0.1:" + std::to_string(pos_table.port()), kToken)
               .status("sesion");
           return std::string("answered");
         } catch (const zivora::http::TransportError& failure) {
           return std::string(failure.kind() == zivora::http::TransportError::Kind::kTimeout
                                  ? "timed out"
                                  : failure.what());
         }
       },
       "timed out"},
  };
  struct Running {
    Clock::time_point began;
    std::future<std::string> outcome;
  };
  std::vector<Running> running;
  for (const auto& row : rows)
    running.push_back({Clock::now(), std::async(std::launch::async, row.call)});
  for (std::size_t i = 0; i < running.size(); ++i) {
    // Each caller is held to its own limit and a margin for a loaded
    // machine, half its limit and at least 5 s: a call that took another
    // caller's limit (2 s become 20) is late, not only one without any
    // deadline for the whole call, which would take most of a day.
    const std::chrono::milliseconds margin =
        std::max<std::chrono::milliseconds>(rows[i].limit / 2, 5s);
    EXPECT_EQ(running[i].outcome.wait_until(running[i].began + rows[i].limit + margin),
              std::future_status::ready)
        << rows[i].caller << " still waits past its " << rows[i].limit.count() << " s";
  }
  // A caller still waiting ends with its peer.
  for (DrippingPeer* peer :
       {&gateway_target, &replay_peer, &table_peer, &starting_replay, &pos_table})
    peer->end();
  central.stop();
  for (std::size_t i = 0; i < running.size(); ++i)
    EXPECT_EQ(running[i].outcome.get(), rows[i].outcome) << rows[i].caller;
}

}  // namespace
