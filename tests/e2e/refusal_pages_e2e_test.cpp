// A refusal as a browser that opened the address sees it, on every server
// of the development build: the table server with its replay service, the
// gateway of the table screens and the venue Center. A navigation (Accept
// naming text/html) gets a small Spanish page with the refusal's message and
// its status; a page's script or a program gets the same message as JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "common/json.h"
#include "e2e/build_service.h"
#include "e2e/table_process.h"
#include "support/lan_relay.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {
using zivora::json::Value;
using zivora::testing::exchange_from;
using zivora::testing::Service;
using zivora::testing::TableProcess;
using zivora::testing::TempDir;
using zivora::testing::unused_port;

constexpr const char* kNavigation =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

struct Answer {
  int status = 0;
  std::string type;
  std::string body;
};

Answer parse(const std::string& raw) {
  Answer answer;
  std::smatch match;
  if (std::regex_search(raw, match, std::regex("^HTTP/1\\.[01] ([0-9]{3})")))
    answer.status = std::stoi(match[1]);
  if (std::regex_search(raw, match, std::regex("\r\nContent-Type: ([^\r]*)\r\n")))
    answer.type = match[1];
  const std::size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

TEST(RefusalPagesE2E, ABrowserSeesTheRefusalAsAPageAndAScriptKeepsItsJson) {
  const std::uint16_t gateway_port = unused_port();
  TableProcess table(Value{{"gatewayHost", "127.0.0.1"}, {"gatewayPort", gateway_port}});
  Service gateway("gateway", table.folder() / "config.json", table.folder() / "local");
  ASSERT_TRUE(gateway.wait_for_line("Pantalla de mesa: puerto ")) << gateway.err();

  TempDir center_dir;
  const std::uint16_t center_port = unused_port();
  const auto center = zivora::testing::quiet_center(center_dir.path(), center_port);
  ASSERT_TRUE(center->wait_for_line("Centro local listo")) << center->err();

  const std::string lan_gateway = "192.0.2.10:" + std::to_string(gateway_port);
  const struct {
    const char* what;
    const char* client;
    std::uint16_t port;
    std::string host;
    const char* target;
    int status;
    // Empty where the message depends on the build (the owner's login).
    const char* message;
  } cases[] = {
      {"a dead share link on a phone", zivora::testing::kLanClientAddress, table.port(),
       "192.0.2.10:" + std::to_string(table.port()), "/s/vencido-o-inventado", 404,
       "Enlace vencido o no disponible"},
      {"an unknown path on the table server", zivora::testing::kLanClientAddress, table.port(),
       "192.0.2.10:" + std::to_string(table.port()), "/no-existe", 401, ""},
      {"the privacy page from a LAN screen", zivora::testing::kLanClientAddress, gateway_port,
       lan_gateway, "/privacidad", 403, "Configura los juegos desde la mini PC de esta mesa."},
      {"the owner page from a LAN screen", zivora::testing::kLanClientAddress, gateway_port,
       lan_gateway, "/propietario", 403, "Configura los juegos desde la mini PC de esta mesa."},
      {"an unknown path on the replay service", "127.0.0.1", table.replay_port(),
       "127.0.0.1:" + std::to_string(table.replay_port()), "/no-existe", 401,
       "Acceso de transmisión requerido"},
      {"the Center without its token", "127.0.0.1", center_port,
       "127.0.0.1:" + std::to_string(center_port), "/api/state", 401,
       "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS"},
  };
  for (const auto& c : cases) {
    const auto ask = [&](const std::string& accept) {
      return parse(exchange_from(c.client, c.port,
                                 std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                     "\r\nAccept: " + accept + "\r\n\r\n"));
    };
    const Answer json = ask("*/*");
    EXPECT_EQ(json.status, c.status) << c.what << ": " << json.body;
    EXPECT_TRUE(json.type.starts_with("application/json")) << c.what << ": " << json.type;
    const Value parsed = Value::parse(json.body, nullptr, false);
    ASSERT_TRUE(parsed.is_object() && parsed.contains("error")) << c.what << ": " << json.body;
    const std::string message = parsed.at("error").get<std::string>();
    if (*c.message) EXPECT_EQ(message, c.message) << c.what;

    const Answer page = ask(kNavigation);
    EXPECT_EQ(page.status, c.status) << c.what;
    EXPECT_EQ(page.type, "text/html; charset=utf-8") << c.what;
    EXPECT_NE(page.body.find("<html lang=\"es\">"), std::string::npos)
        << c.what << ": " << page.body;
    EXPECT_NE(page.body.find("<h1>" + message + "</h1>"), std::string::npos)
        << c.what << ": " << page.body;
    EXPECT_EQ(page.body.find("{\"error\""), std::string::npos) << c.what << ": " << page.body;
  }
}

}  // namespace
