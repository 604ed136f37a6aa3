// The occupancy observer as a venue runs it: inside the installed table
// server from a bridge file, and as the stand-alone korvane-bridge program
// beside it, both reading a stand-in Korvane database.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/local_http.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/pos_database.h"
#include "support/temp_dir.h"
#include "table_server/scripted_service.h"

namespace {
namespace fs = std::filesystem;
using zivora::http::json_request;
using zivora::json::Value;
using zivora::platform::Process;
using zivora::testing::read_file;
using zivora::testing::write_file;
using namespace std::chrono_literals;

constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";
constexpr const char* kOpened = "2026-12-17T10:00:00+00:00";

class KorvaneBridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_folder);
    fs::copy_file(ZIVORA_INSTALLED_PROGRAM, program_folder / "KorvaneZivoraZ9Q");
    fs::copy_file(ZIVORA_INSTALLED_BRIDGE, program_folder / "korvane-bridge");
    // The till's single point; the accounts opened below refer to it by 7.
    pos.add_point(7, 1, "Mesa 7");
  }
  void TearDown() override {
    // Empty when a test started no server, or reset it after seeing it exit.
    if (server) server->stop(10s);
  }

  // The table server on a free port with `extra` in its configuration.
  void start_server(const Value& extra) {
    port = zivora::testing::unused_port();
    Value config = {{"apiToken", kToken},   {"host", "127.0.0.1"},   {"port", port},
                    {"tableId", "mesa-01"}, {"source", "testsrc"},   {"minimumFreeMB", 1},
                    {"dataDir", "data"},    {"replayEnabled", false}};
    // Applied after the defaults, so a key in `extra` replaces the default of the same name.
    for (const auto& [key, value] : extra.items()) config[key] = value;
    write_file(program_folder / "config.local.json", config.dump());
    zivora::platform::SpawnOptions options;
    // Nothing here reads the server's output; an unread pipe could fill up and block it.
    options.out = zivora::platform::Redirect::null();
    options.err = zivora::platform::Redirect::null();
    options.cwd = program_folder;
    server =
        Process::spawn({(program_folder / "KorvaneZivoraZ9Q").string(), "--service", "recorder",
                        "--config", (program_folder / "config.local.json").string()},
                       options);
    // Up to 300 pauses of 100 ms, about 30 s. It also ends when the process exits, and asserts
    // nothing, so a test of a failed start gets control back early.
    for (int i = 0; i < 300 && server->running() && !zivora::testing::accepts_connections(port);
         ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }
  Value api(const std::string& path, const std::optional<Value>& body = std::nullopt) {
    return json_request(port, path, body, {{"Authorization", std::string("Bearer ") + kToken}});
  }
  zivora::platform::RunResult bridge(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {(program_folder / "korvane-bridge").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The default database lies under LOCALAPPDATA: a folder of this test.
    zivora::platform::RunOptions options;
    options.cwd = program_folder;
    options.env_overrides = {{"LOCALAPPDATA", (temp / "appdata").string()}};
    return zivora::platform::run(argv, 30s, options);
  }

  // Declared first because the folder and the till below are built from its path; members are
  // destroyed in reverse, so it also outlives them and the server.
  zivora::testing::TempDir temp;
  fs::path program_folder = temp / "programa";
  zivora::testing::PosDatabase pos{temp.path() / "pos"};
  std::optional<Process> server;
  std::uint16_t port = 0;
};

TEST_F(KorvaneBridgeE2E, TheTableServerObservesAnEnabledBridgeFile) {
  const Value bridge_file = {{"enabled", true},
                             {"sourceDb", pos.path().string()},
                             {"installationId", "korvane-observer-e2e"},
                             {"tableId", "mesa-01"},
                             {"autoBindSingleTable", true},
                             {"pollSeconds", 1}};
  write_file(program_folder / "bridge.local.json", bridge_file.dump());
  start_server({{"bridgeConfig", "bridge.local.json"}});
  // The configuration passed above sets no controlMode, yet the server must report korvane.
  ASSERT_EQ(api("/api/v1/settings/control").at("mode"), "korvane");

  // Opened only once the server is up, so the observer has to notice the change while polling.
  pos.open_account(1, 7, kOpened);
  Value status;
  ASSERT_TRUE(zivora::testing::eventually([&] {
    // Assigned outside the lambda's scope: the last reply serves both the failure message and the
    // checks below.
    status = api("/api/v1/integrations/korvane/bridge");
    return status.contains("sessionId");
  })) << status.dump();
  const Value session = api("/api/v1/sessions/" + status.at("sessionId").get<std::string>());
  EXPECT_EQ(session.at("metadata").at("externalInstallationId"), "korvane-observer-e2e");
  // The relative dataDir "data" lands under the program folder; the file there must name the same
  // session as the API.
  const Value written =
      Value::parse(read_file(program_folder / "data" / "korvane-bridge" / "status.json"));
  EXPECT_EQ(written.at("sessionId"), status.at("sessionId"));
}

TEST_F(KorvaneBridgeE2E, ABrokenBridgeFileEndsTheStartUp) {
  // Cut off inside `true` and without its closing brace, so it cannot parse as JSON.
  write_file(program_folder / "bridge.local.json", "{\"enabled\": tru");
  start_server({{"bridgeConfig", "bridge.local.json"}});
  const std::optional<int> ended = server->wait_for(30s);
  // No value would mean the process was still running after 30 s.
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(*ended, 0);
  // Already ended, so TearDown must find nothing to stop.
  server.reset();
}

TEST_F(KorvaneBridgeE2E, TheStandAloneCommand) {
  const auto help = bridge({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.stdout_text.find("Conector externo Korvane: solo lectura del origen"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(program_folder / "bridge.local.json"));
  EXPECT_FALSE(fs::exists(program_folder / "data"));
  // Unknown options and stray arguments exit with 2, apart from the 1 of a failed inspection
  // below.
  EXPECT_EQ(bridge({"--nada"}).exit_code, 2);
  EXPECT_EQ(bridge({"sobrante"}).exit_code, 2);

  // A look at a missing till database fails and writes nothing.
  const auto missing = bridge({"--inspect"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(fs::exists(program_folder / "bridge.local.json"));
  EXPECT_FALSE(fs::exists(program_folder / "data"));

  // One that succeeds writes the default file once; its database is then
  // set here.
  const zivora::testing::PosDatabase default_till{temp / "appdata"};
  const auto first = bridge({"--inspect"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
  EXPECT_EQ(Value::parse(first.stdout_text).at("points"), Value::array());
  Value config = Value::parse(read_file(program_folder / "bridge.local.json"));
  EXPECT_EQ(config.at("sourceDb"), default_till.path().string());
  EXPECT_TRUE(config.at("installationId").get<std::string>().starts_with("korvane-observer-"));
  // Only the database changes; the generated installationId stays and is matched against the
  // session at the end.
  config["sourceDb"] = pos.path().string();
  write_file(program_folder / "bridge.local.json", config.dump());
  pos.open_account(1, 7, kOpened);
  // A shortened --inspect is accepted, and must read the edited file: one point now, where the
  // default till had none.
  const auto inspected = bridge({"--ins"});
  ASSERT_EQ(inspected.exit_code, 0) << inspected.stderr_tail;
  const Value snapshot = Value::parse(inspected.stdout_text);
  EXPECT_EQ(snapshot.at("points").size(), 1u);
  EXPECT_EQ(snapshot.at("occupied").size(), 1u);

  start_server({{"controlMode", "korvane"}});
  // A single pass is enough to report a session id, while the phase is still "starting".
  const auto once = bridge({"--once", "--config=bridge.local.json"});
  ASSERT_EQ(once.exit_code, 0) << once.stderr_tail;
  const Value step = Value::parse(once.stdout_text);
  EXPECT_EQ(step.at("phase"), "starting");
  EXPECT_EQ(api("/api/v1/sessions/" + step.at("sessionId").get<std::string>())
                .at("metadata")
                .at("externalInstallationId"),
            config.at("installationId"));
}

}  // namespace
