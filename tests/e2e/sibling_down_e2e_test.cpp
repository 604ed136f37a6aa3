// Services of this build whose sibling on the same computer is down, as
// it is while the desktop host restarts it: a table server ("recorder")
// whose replay service was killed, a replay service and a gateway whose
// target was ended while answering. Every route that calls the sibling
// refuses in the service's own words; none fails as an unhandled error,
// and none leaves its client without an answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "e2e/build_service.h"
#include "e2e/table_process.h"
#include "platform/process_table.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::fetch_local;
using zivora::testing::Reply;
using zivora::testing::Service;
using zivora::testing::TableProcess;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;
using namespace std::chrono_literals;

constexpr const char* kReplayDown =
    "El control de repeticiones no responde; vuelve a intentar en unos segundos.";
constexpr const char* kTableDown = "No se pudo consultar el RUR";
constexpr const char* kTargetDown = "Servicio Korvane Zivora Z9Q no disponible";

// The replay service a table server started, as the host sees it.
int replay_of(const TableProcess& table) {
  for (const int pid : zivora::testing::processes_naming(table.folder().string() + "/")) {
    const std::vector<std::string> arguments = zivora::platform::process_arguments(pid);
    if (std::find(arguments.begin(), arguments.end(), "replay") != arguments.end()) return pid;
  }
  return 0;
}

// A service of this computer that takes each connection and closes it
// without an answer, as one ended in the middle of a request.
class EndedMidRequest {
 public:
  EndedMidRequest() : server_({}, [](zivora::http::Request&, zivora::http::Response&) {}) {
    server_.start();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  zivora::http::Server server_;
};

struct Row {
  std::string caller;
  Reply answer;
  int status;
  std::string error;  // a JSON answer's text; for the gateway its status line's
};

void expect_refusals(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(row.answer.status, row.status) << row.caller << ": " << row.answer.body;
    if (row.answer.type().starts_with("application/json")) {
      EXPECT_EQ(row.answer.error(), row.error) << row.caller;
    } else {
      EXPECT_NE(row.answer.body.find(row.error), std::string::npos) << row.caller;
    }
  }
}

TEST(SiblingDownE2E, EveryRouteThatCallsASiblingThatIsDownRefusesInItsOwnWords) {
  TableProcess table;
  const Value grant = table
                          .admin("POST", "/api/v1/broadcast-grants",
                                 {{"tableId", "mesa-01"}, {"name", "OBS"}, {"hours", 1}})
                          .json();
  const std::string token = grant.at("token").get<std::string>();
  const std::string server_id =
      table.table("GET", "/api/v1/obs-local/info").json().at("serverId").get<std::string>();

  // Killed as a crash kills it; the desktop host would start it again.
  const int replay = replay_of(table);
  ASSERT_NE(replay, 0);
  ::kill(replay, SIGKILL);
  ASSERT_TRUE(eventually([&] { return table.replay("GET", "/health").status == 0; }));

  const zivora::http::Headers viewer{{"Authorization", "Bearer " + token}};
  const zivora::http::Headers center{{"Authorization", "Bearer " + token},
                                     {"X-Zivora-Center", "1"},
                                     {"Content-Type", "application/json"}};
  std::vector<Row> rows = {
      {"table, a Center's pairing",
       table.table("POST", "/api/v1/obs-local/pair",
                   {{"X-Zivora-Center", "1"}, {"Content-Type", "application/json"}},
                   Value{{"serverId", server_id}, {"code", "123456"}}.dump()),
       503, kReplayDown},
      {"table, a Center's state", table.table("GET", "/api/v1/obs-local/state", viewer), 503,
       kReplayDown},
      {"table, a Center's replay control",
       table.table("POST", "/api/v1/obs-local/control", center, R"({"action": "live"})"), 503,
       kReplayDown},
      {"table, a Center's preparation",
       table.table("POST", "/api/v1/obs-local/prepare", center, "{}"), 503, kReplayDown},
      {"table, a Center's frame", table.table("GET", "/api/v1/obs-local/frame.jpg", viewer), 503,
       kReplayDown},
      {"table, a Center's clip",
       table.table("GET", "/api/v1/obs-local/clip/00000000-0000-4000-8000-000000000000.webm",
                   viewer),
       503, kReplayDown},
      {"table, the panel's laptop code",
       table.admin("POST", "/api/v1/desktop/obs-codes", Value{{"hours", 1}}), 503, kReplayDown},
  };

  // A replay service and a gateway whose table server and replay service
  // end each connection without an answer.
  EndedMidRequest ended;
  TempDir dir;
  const std::uint16_t replay_port = unused_port();
  const std::uint16_t gateway_port = unused_port();
  write_file(dir / "config.json", Value{{"apiToken", TableProcess::kToken},
                                        {"host", "127.0.0.1"},
                                        {"port", ended.port()},
                                        {"replayPort", replay_port},
                                        {"gatewayHost", "127.0.0.1"},
                                        {"gatewayPort", gateway_port},
                                        {"tableId", "mesa-01"},
                                        {"dataDir", (dir / "data").string()}}
                                      .dump());
  // The table's database, as a table that has run left it (an empty file is
  // an empty database).
  write_file(dir / "data" / "zud.avorir", "");
  Service standalone("replay", dir / "config.json", dir / "local");
  ASSERT_TRUE(standalone.wait_for_line("Control de repeticiones disponible")) << standalone.err();
  const auto at_replay = [&](const std::string& method, const std::string& path,
                             zivora::http::Headers headers = {}, const std::string& body = {}) {
    return fetch_local(replay_port, method, path, std::move(headers), body);
  };
  rows.push_back({"replay, the theme", at_replay("GET", "/api/v1/theme"), 503, kTableDown});
  rows.push_back({"replay, a grant's revocation",
                  at_replay("POST", "/api/install-admin/grants/abc/revoke",
                            {{"Authorization", std::string("Bearer ") + TableProcess::kToken},
                             {"X-Rur-Install", "1"},
                             {"Content-Type", "application/json"}},
                            "{}"),
                  503, kTableDown});

  write_file(dir / "config.json", Value{{"apiToken", TableProcess::kToken},
                                        {"port", ended.port()},
                                        {"replayPort", ended.port()},
                                        {"gatewayHost", "127.0.0.1"},
                                        {"gatewayPort", gateway_port},
                                        {"dataDir", (dir / "data").string()}}
                                      .dump());
  Service gateway("gateway", dir / "config.json", dir / "local");
  ASSERT_TRUE(gateway.wait_for_line("Pantalla de mesa: puerto ")) << gateway.err();
  const zivora::http::Headers screen{{"Host", "127.0.0.1:" + std::to_string(gateway_port)}};
  rows.push_back({"gateway, the live view",
                  fetch_local(gateway_port, "GET", "/device-live/status", screen), 503,
                  kTargetDown});
  rows.push_back({"gateway, the table page", fetch_local(gateway_port, "GET", "/mesa", screen), 503,
                  kTargetDown});
  expect_refusals(rows);

  // None of those answers names its cause, so each service's log does,
  // without the grant's token.
  const std::string replay_call = "Servicio de repeticiones ";
  const std::string table_call = "Servidor de la mesa ";
  const std::string unanswered = " sin respuesta: ";
  const struct {
    Service& service;
    std::string line;
  } logs[] = {
      {table.service(), replay_call + "/api/install/pair" + unanswered},
      {table.service(), replay_call + "/api/state" + unanswered},
      {table.service(), replay_call + "/api/control" + unanswered},
      {table.service(), replay_call + "/frame/" + unanswered},
      {table.service(), replay_call + "/replay-media/" + unanswered},
      {table.service(), replay_call + "/api/install-admin/codes" + unanswered},
      {standalone, table_call + "/api/v1/theme" + unanswered},
      {standalone, table_call + "/api/v1/broadcast-grants/abc/revoke" + unanswered},
      {gateway, "GET /device-live/status: destino sin respuesta: "},
      {gateway, "GET /mesa: destino sin respuesta: "},
  };
  for (const auto& log : logs) {
    log.service.wait(0ms);
    EXPECT_NE(log.service.err().find(log.line), std::string::npos) << log.line << "\n"
                                                                   << log.service.err();
    EXPECT_EQ(log.service.err().find(token), std::string::npos) << log.service.err();
  }
}

}  // namespace
