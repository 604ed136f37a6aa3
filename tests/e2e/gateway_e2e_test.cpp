// The "gateway" service as the desktop host starts it, in front of a real
// table server ("recorder"): its start-up line, its health answer, the
// table's configuration for this computer only, the pairing of a LAN screen
// counted for the screen's own address, and its end on a stop signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/sqlite.h"
#include "e2e/build_service.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/lan_relay.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::exchange_from;
using zivora::testing::Service;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;
using namespace std::chrono_literals;

// Gives the value of the first header with this name, in exactly this case, or an empty string.
// The line break before the name keeps it from matching the tail of a longer one. The 4 stands for
// that break and the ": ": Content-Length has 14 characters, so its value starts 18 after the
// match.
std::string header_of(const std::string& answer, const std::string& name) {
  const std::size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

TEST(GatewayE2E, StandsBeforeTheTableServerForScreensAndThisComputer) {
  TempDir dir;
  const std::uint16_t table_port = unused_port();
  const fs::path config = dir / "config.json";
  // Both services read this one file. gatewayPort is 0, so the port in use is known only from the
  // gateway's start-up line, while the table's port is fixed beforehand for the direct request
  // further down.
  write_file(config, Value{{"apiToken", "token-de-prueba-e2e-con-mas-de-24-caracteres"},
                           {"host", "127.0.0.1"},
                           {"port", table_port},
                           {"replayPort", unused_port()},
                           {"gatewayHost", "127.0.0.1"},
                           {"gatewayPort", 0},
                           {"tableId", "mesa-01"},
                           {"source", "testsrc"},
                           {"minimumFreeMB", 1},
                           {"dataDir", "data"}}
                         .dump());
  // The table server has to announce itself before the gateway starts, since the requests that
  // follow need both. Being declared first, it is also destroyed last.
  Service table("recorder", config, dir / "local");
  ASSERT_TRUE(table.wait_for_line("Korvane Zivora Z9Q: ")) << table.out() << table.err();
  Service gateway("gateway", config, dir / "local");
  ASSERT_TRUE(gateway.wait_for_line("Pantalla de mesa: puerto ")) << gateway.err();
  std::smatch match;
  // The pattern asks for the line break too, so a number written only in part is not taken for the
  // port.
  ASSERT_TRUE(
      std::regex_search(gateway.out(), match, std::regex("^Pantalla de mesa: puerto ([0-9]+)\n")))
      << gateway.out();
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
  // These two only fill the Host and Origin headers.
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string lan = "192.0.2.10:" + std::to_string(port);

  // Sent without a Host header, unlike the other requests here.
  const std::string health = exchange_from("127.0.0.1", port, "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.0 200 ")) << health;
  // The length in bytes of the JSON body compared just below.
  EXPECT_EQ(header_of(health, "Content-Length"), "37");
  EXPECT_TRUE(health.ends_with("\r\n\r\n{\"service\":\"rur-table\",\"status\":\"ok\"}"));

  const std::string owner_page =
      exchange_from("127.0.0.1", port, "GET /propietario HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
  EXPECT_TRUE(owner_page.starts_with("HTTP/1.0 200 ")) << owner_page.substr(0, 300);
  EXPECT_TRUE(header_of(owner_page, "Content-Type").starts_with("text/html"));

  // Origin names the same address as Host, as it would for a page that the gateway itself served.
  const std::string panel =
      exchange_from("127.0.0.1", port,
                    "POST /api/v1/panel/connect HTTP/1.1\r\nHost: " + self + "\r\nOrigin: http://" +
                        self + "\r\nX-Rur-Panel: 1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(panel.starts_with("HTTP/1.0 200 ")) << panel;
  EXPECT_TRUE(header_of(panel, "Set-Cookie").starts_with("rur_panel=")) << panel;

  // The same page that answered 200 to 127.0.0.1. This refusal is also the entry looked for in the
  // access log at the end.
  const std::string refused =
      exchange_from(zivora::testing::kLanClientAddress, port,
                    "GET /propietario HTTP/1.1\r\nHost: " + lan + "\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 403 ")) << refused;

  // A screen that names another address is still counted as itself.
  const std::string body = R"({"code":"000000","name":"Tableta"})";
  // Any 4xx will do: what counts is the address stored for the attempt, which is read from the
  // database below.
  const std::string pairing = exchange_from(
      zivora::testing::kLanClientAddress, port,
      "POST /api/v1/device/pair HTTP/1.1\r\nHost: " + lan + "\r\nOrigin: http://" + lan +
          "\r\nX-Rur-Device: 1\r\nX-Rur-Gateway-Client: 10.9.9.9\r\nContent-Type: "
          "application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(pairing.starts_with("HTTP/1.0 4")) << pairing;
  // Another process on this computer that names a screen is not the
  // gateway: its attempt is its own.
  const std::string direct = "127.0.0.1:" + std::to_string(table_port);
  const std::string local_pairing = exchange_from(
      "127.0.0.1", table_port,
      "POST /api/v1/device/pair HTTP/1.1\r\nHost: " + direct + "\r\nOrigin: http://" + direct +
          "\r\nX-Rur-Device: 1\r\nX-Rur-Gateway-Client: 10.9.9.9\r\nContent-Type: "
          "application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(local_pairing.starts_with("HTTP/1.0 4")) << local_pairing;
  {
    auto db = zivora::sqlite::Connection::open(dir / "data" / "zud.avorir");
    std::vector<std::string> actors;
    for (const auto& row : db.query("SELECT actor FROM pairing_attempts ORDER BY rowid"))
      actors.push_back(row.get<std::string>(0));
    EXPECT_EQ(actors, (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
  }

  // An answer's line is written once the answer has ended, which its
  // client may see first.
  const fs::path access_log = dir / "data" / "table-access.log";
  std::string log;
  // A log that does not exist yet reads as empty and is tried again. log is declared outside the
  // lambda so that a failure prints the last text read.
  EXPECT_TRUE(zivora::testing::eventually([&] {
    log = fs::exists(access_log) ? zivora::testing::read_file(access_log) : "";
    return log.find(R"(, "ip": "127.0.0.2", "path": "/propietario", "status": 403})") !=
           std::string::npos;
  })) << log;

  // The gateway is stopped while the table server still runs. Its error output is checked after
  // its end, so messages from the shutdown count too.
  EXPECT_EQ(gateway.stop_with(SIGTERM, 10s), 0) << gateway.err();
  EXPECT_EQ(gateway.err(), "");
}

}  // namespace
