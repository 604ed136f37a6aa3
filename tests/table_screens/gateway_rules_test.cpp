// The gateway's decisions taken from a request's path, method and headers
// alone, and the form of its access log lines.
#include <gtest/gtest.h>

#include "services/table_screens/gateway.h"
#include "services/table_screens/gateway_access_log.h"
#include "services/table_screens/gateway_main.h"
#include "services/table_screens/gateway_routes.h"

namespace zivora::table_screens {
namespace {

TEST(GatewayMain, TakesItsAddressesFromTheConfigurationWithTheirDefaults) {
  const json::Value bare = {{"dataDir", "/datos"}};
  EXPECT_EQ(gateway_host(bare), "0.0.0.0");
  EXPECT_EQ(gateway_host({{"gatewayHost", "192.168.1.20"}}), "192.168.1.20");
  EXPECT_EQ(banner(8775), "Pantalla de mesa: puerto 8775");

  const ServerAttributes defaults =
      server_attributes({{"dataDir", "/datos"}, {"host", "192.168.1.20"}});
  // The replay service's own `host` fallback is not the gateway's.
  EXPECT_EQ(defaults.aux_host, "127.0.0.1");
  EXPECT_EQ(defaults.main_port, 8765);
  EXPECT_EQ(defaults.replay_port, 8766);
  EXPECT_EQ(defaults.data_dir, "/datos");
  const ServerAttributes set = server_attributes(
      {{"dataDir", "/datos"}, {"replayHost", "10.0.0.2"}, {"port", 9000}, {"replayPort", 9001}});
  EXPECT_EQ(set.aux_host, "10.0.0.2");
  EXPECT_EQ(set.main_port, 9000);
  EXPECT_EQ(set.replay_port, 9001);
}

TEST(GatewayRules, AllowListSendsEachPathToItsTarget) {
  const struct {
    const char* method;
    const char* path;
    Target target;
  } cases[] = {
      {"GET", "/health", Target::kGateway},
      {"POST", "/health", Target::kNone},
      {"GET", "/api/v1/theme", Target::kTableServer},
      {"POST", "/api/v1/theme", Target::kNone},
      {"GET", "/s/abc/clip.mp4", Target::kTableServer},
      {"GET", "/s", Target::kNone},
      {"POST", "/s/abc", Target::kNone},
      {"GET", "/", Target::kTableServer},
      {"GET", "/mesa", Target::kTableServer},
      {"GET", "/mesa/", Target::kNone},
      {"GET", "/table.js", Target::kTableServer},
      {"GET", "/admin.js", Target::kNone},
      {"POST", "/api/v1/device/pair", Target::kTableServer},
      {"GET", "/device-media/x.jpg", Target::kTableServer},
      {"GET", "/marcador", Target::kReplay},
      {"GET", "/device-frame.jpg", Target::kReplay},
      {"POST", "/api/score/action", Target::kReplay},
      {"GET", "/api/score/preferences", Target::kReplay},
      {"POST", "/api/score/preferences", Target::kNone},
      {"GET", "/api/score/modes", Target::kReplay},
      {"POST", "/api/score/modes", Target::kNone},
      {"GET", "/api/table-review/window", Target::kReplay},
      {"POST", "/api/table-review/window", Target::kNone},
      {"GET", "/table-review-media/0123.ts", Target::kReplay},
      {"GET", "/device-live/live.m3u8", Target::kReplay},
      {"PUT", "/mesa", Target::kNone},
      {"get", "/mesa", Target::kNone},
      {"GET", "/admin", Target::kNone},
      {"GET", "/capture/live.ts", Target::kNone},
      {"GET", "/api/v1/desktop/storage", Target::kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upstream(c.path, c.method), c.target) << c.method << " " << c.path;
}

TEST(GatewayRules, LocalMonitorAndOwnerRoutesAreSupportPaths) {
  for (const char* path :
       {"/soporte", "/support.js", "/support.css", "/privacidad", "/privacy.js", "/propietario",
        "/owner.js", "/api/v1/panel/connect", "/api/v1/owner/status", "/api/v1/device/local",
        "/api/v1/device/desktop/exit", "/api/v1/device/desktop/support/prepare",
        "/api/v1/device/desktop/privacyx"}) {
    EXPECT_TRUE(support_path(path)) << path;
    EXPECT_TRUE(configuration_path(path)) << path;
  }
  for (const char* path : {"/api/score/preferences", "/api/install-admin/connect"}) {
    EXPECT_FALSE(support_path(path)) << path;
    EXPECT_TRUE(configuration_path(path)) << path;
  }
  for (const char* path : {"/api/v1/owner", "/api/v1/device/pair", "/mesa", "/soporte/"})
    EXPECT_FALSE(configuration_path(path)) << path;
}

TEST(GatewayRules, OnlyPlainPathsAreRouted) {
  for (const char* path : {"/", "/mesa", "/s/abc/qr.svg", "/api/table-review/", "/a.b/..c"})
    EXPECT_TRUE(plain_path(path)) << path;
  for (const char* path :
       {"", "mesa", "/api/v1/device/../owner/status", "/api/v1/device/./x", "/..", "/.",
        "/api/v1/device/%64esktop/exit", "/a\\b", "//mesa", "/api/v1/device//desktop"})
    EXPECT_FALSE(plain_path(path)) << path;
}

TEST(GatewayRules, LocalConfigurationNeedsThisComputerAndTheGatewaysOwnName) {
  using Header = std::optional<std::string_view>;
  const struct {
    const char* peer;
    Header host;
    Header origin;
    bool local;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8775", std::nullopt, true},
      {"127.0.0.1", "LOCALHOST:8775", std::nullopt, true},
      {"127.0.0.1", "localhost:8775", "http://localhost:8775", true},
      {"127.0.0.1", "LOCALHOST:8775", "http://LOCALHOST:8775", false},
      {"127.0.0.1", "127.0.0.1:8775", "null", false},
      {"127.0.0.1", "127.0.0.1:8775", "", false},
      {"127.0.0.1", "127.0.0.1:8765", std::nullopt, false},
      {"127.0.0.1", "127.0.0.1", std::nullopt, false},
      {"127.0.0.1", std::nullopt, std::nullopt, false},
      // Another address of the loopback network is another computer here:
      // the tests' LAN stand-in depends on it.
      {"127.0.0.2", "127.0.0.1:8775", std::nullopt, false},
      {"192.0.2.10", "127.0.0.1:8775", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_configuration(c.peer, c.host, c.origin, 8775), c.local)
        << c.peer << " " << c.host.value_or("-") << " " << c.origin.value_or("-");
}

TEST(GatewayRules, PublicFilesAreTheScreensSharedFiles) {
  EXPECT_EQ(std::size(PUBLIC_APP_FILES), 23u);
  ASSERT_NE(public_app_file("/hls.min.js"), nullptr);
  ASSERT_NE(public_app_file("/page-common.js"), nullptr);
  EXPECT_EQ(public_app_file("/hls.min.js")->content_type, "text/javascript");
  EXPECT_EQ(public_app_file("/preview-club.png")->content_type, "image/png");
  EXPECT_EQ(public_app_file("/app.js"), nullptr);
}

TEST(GatewayAccessLog, LinesHaveTheirFixedFormAndHideShareTokens) {
  const struct {
    const char* path;
    const char* logged;
  } cases[] = {
      {"/device-live/live.m3u8", "\"/device-live/live.m3u8\""},
      {"/s/abc123/clip.mp4", "\"/s/[enlace-privado]\""},
      {"/s/", "\"/s/[enlace-privado]\""},
      {"/s", "\"/s\""},
      {"/S/abc", "\"/S/abc\""},
      {"/a%20b", "\"/a%20b\""},
      {"/x\"\\\x01\x7f\xe9", "\"/x\\\"\\\\\\u0001\\u007f\\u00e9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessLog::line(1700000000.25, "192.168.1.50", c.path, 200),
              std::string("{\"at\": 1700000000.25, \"ip\": \"192.168.1.50\", \"path\": ") +
                  c.logged + ", \"status\": 200}")
        << c.path;
  }
}

}  // namespace
}  // namespace zivora::table_screens
