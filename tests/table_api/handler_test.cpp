// Dispatch, credentials, bodies and the answer form, from outside over
// loopback.
#include "services/table/table_api/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/table/table_api/client_credentials.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {

std::vector<std::string> header_names(const RawAnswer& answer) {
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.headers) names.push_back(name);
  return names;
}

http::Headers with(http::Headers headers, const http::Headers& more) {
  for (const auto& [name, value] : more) headers.add(name, value);
  return headers;
}

class HandlerTest : public ::testing::Test {
 protected:
  TableFixture table;
};

TEST_F(HandlerTest, JsonAnswersCarryTheCommonHeadersAndRawUtf8) {
  RawAnswer ok = table.send({.target = "/api/v1/health", .headers = table.bearer()});
  EXPECT_EQ(ok.status_line, "HTTP/1.0 200 OK");
  EXPECT_TRUE(ok.headers.value("Server").starts_with("KorvaneZivoraZ9Q/0.1"));
  EXPECT_EQ(header_names(ok), (std::vector<std::string>{
                                  "Server", "Date", "Content-Type", "Content-Length",
                                  "Cache-Control", "Referrer-Policy", "X-Content-Type-Options"}));
  EXPECT_EQ(ok.headers.value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(ok.headers.value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(ok.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(ok.body.starts_with(R"({"status": "ok", "demo": true, "sourceType": "IP", )"))
      << ok.body;

  // A refusal with an accent: the é goes out as its two UTF-8 bytes and the
  // length counts bytes.
  RawAnswer refused = table.send({.method = "POST", .target = "/admin"});
  EXPECT_EQ(refused.status_line, "HTTP/1.0 405 Method Not Allowed");
  EXPECT_EQ(refused.body, "{\"error\": \"M\xc3\xa9todo no permitido\"}");
  EXPECT_EQ(refused.headers.value("Content-Length"), std::to_string(refused.body.size()));
  EXPECT_EQ(refused.headers.value("Cache-Control"), "no-store");
}

TEST_F(HandlerTest, AdministrationCredentialsDecideBeforeAnyRoute) {
  // The delivered build demands the local owner's session of every request
  // without the administrator token, before it looks at the panel cookie.
  const std::string panel = "rur_panel=" + table_api::panel_cookie_value(TableFixture::kToken);
  const std::string owner = "zivora_owner=" + table.owner_session();
  const std::string both = panel + "; " + owner;
  constexpr const char* kOwnerLogin = "Entra como ADM en /propietario para administrar esta mesa.";
  struct Case {
    const char* name;
    RawRequest request;
    int status;
    const char* error;  // nullptr: the route's own answer
  };
  const std::string token = TableFixture::kToken;
  std::string wrong_token = token;
  wrong_token.back() = wrong_token.back() == 'f' ? 'e' : 'f';
  const std::string close = "/api/v1/sessions/x/close";
  const Case cases[] = {
      {"no credential", {.target = "/api/v1/tables"}, 401, kOwnerLogin},
      {"bearer", {.target = "/api/v1/tables", .headers = table.bearer()}, 200, nullptr},
      {"bearer one character off",
       {.target = "/api/v1/tables", .headers = {{"Authorization", "Bearer " + wrong_token}}},
       401,
       kOwnerLogin},
      {"bearer in lower case",
       {.target = "/api/v1/tables", .headers = {{"Authorization", "bearer " + token}}},
       401,
       kOwnerLogin},
      {"token without prefix",
       {.target = "/api/v1/tables", .headers = {{"Authorization", token}}},
       401,
       kOwnerLogin},
      {"panel cookie without owner session",
       {.target = "/api/v1/tables", .headers = {{"Cookie", panel}}},
       401,
       kOwnerLogin},
      {"panel cookie with an unknown owner session",
       {.target = "/api/v1/tables", .headers = {{"Cookie", panel + "; zivora_owner=otra"}}},
       401,
       kOwnerLogin},
      {"owner session without panel cookie",
       {.target = "/api/v1/tables", .headers = {{"Cookie", owner}}},
       401,
       "Credencial requerida"},
      {"panel cookie and owner session",
       {.target = "/api/v1/tables", .headers = {{"Cookie", both}}},
       200,
       nullptr},
      {"panel cookie from another host",
       {.target = "/api/v1/tables",
        .host = "192.168.1.20:" + std::to_string(table.port()),
        .headers = {{"Cookie", both}}},
       401,
       "Credencial requerida"},
      {"panel cookie naming another port",
       {.target = "/api/v1/tables", .host = "127.0.0.1:1", .headers = {{"Cookie", both}}},
       401,
       "Credencial requerida"},
      {"panel cookie of another token",
       {.target = "/api/v1/tables",
        .headers = {{"Cookie",
                     "rur_panel=" + table_api::panel_cookie_value(wrong_token) + "; " + owner}}},
       401,
       "Credencial requerida"},
      {"cookies in a header that does not parse",
       {.target = "/api/v1/tables", .headers = {{"Cookie", both + "; roto"}}},
       401,
       kOwnerLogin},
      {"unknown path without credential", {.target = "/api/v1/nada"}, 401, kOwnerLogin},
      {"unknown path with bearer",
       {.target = "/api/v1/nada", .headers = table.bearer()},
       404,
       "Ruta no encontrada"},
      {"panel POST without marker",
       {.method = "POST",
        .target = close,
        .headers = {{"Cookie", both}},
        .body = std::string(100, ' ')},
       403,
       "Cabecera del panel requerida"},
      {"panel POST with marker 0",
       {.method = "POST", .target = close, .headers = {{"Cookie", both}, {"X-Rur-Panel", "0"}}},
       403,
       "Cabecera del panel requerida"},
      {"panel POST from a foreign origin",
       {.method = "POST",
        .target = close,
        .headers = {{"Cookie", both}, {"X-Rur-Panel", "1"}, {"Origin", "http://evil.example"}}},
       403,
       "Origen no permitido"},
      {"panel POST naming localhost while Host names 127.0.0.1",
       {.method = "POST",
        .target = close,
        .headers = {{"Cookie", both},
                    {"X-Rur-Panel", "1"},
                    {"Origin", "http://localhost:" + std::to_string(table.port())}}},
       403,
       "Origen no permitido"},
      {"panel POST same origin",
       {.method = "POST", .target = close, .headers = table.panel()},
       404,
       "Sesión no encontrada"},
      {"panel POST without origin",
       {.method = "POST",
        .target = close,
        .headers = {{"Cookie", both}, {"X-Rur-Panel", "1"}, {"Origin", ""}}},
       404,
       "Sesión no encontrada"},
      {"bearer POST needs neither marker, origin nor owner",
       {.method = "POST",
        .target = close,
        .headers = with(table.bearer(), {{"Origin", "http://evil.example"}})},
       404,
       "Sesión no encontrada"},
  };
  for (const Case& c : cases) {
    RawAnswer answer = table.send(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.error) {
      EXPECT_EQ(answer.json(), (json::Value{{"error", c.error}})) << c.name;
    }
  }
}

TEST_F(HandlerTest, PanelConnectGivesTheCookieOnlyToThisComputer) {
  const std::string path = "/api/v1/panel/connect";
  const std::string port = std::to_string(table.port());
  struct Case {
    const char* name;
    RawRequest request;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no marker",
       {.method = "POST", .target = path},
       403,
       "La conexión automática solo está disponible en esta computadora"},
      {"another computer",
       {.method = "POST",
        .target = path,
        .host = "192.168.1.20:" + port,
        .headers = {{"X-Rur-Panel", "1"}}},
       403,
       "La conexión automática solo está disponible en esta computadora"},
      {"foreign origin",
       {.method = "POST",
        .target = path,
        .headers = {{"X-Rur-Panel", "1"}, {"Origin", "http://localhost:" + port}}},
       403,
       "Origen no permitido"},
      {"GET goes to the administration credentials",
       {.target = path},
       401,
       "Entra como ADM en /propietario para administrar esta mesa."},
  };
  for (const Case& c : cases) {
    RawAnswer answer = table.send(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.json(), (json::Value{{"error", c.error}})) << c.name;
  }

  RawAnswer connected =
      table.send({.method = "POST",
                  .target = path,
                  .headers = {{"X-Rur-Panel", "1"}, {"Origin", "http://" + table.host()}},
                  .body = "{\"ignored\": true}"});
  ASSERT_EQ(connected.status, 200);
  EXPECT_EQ(connected.body, R"({"connected":true})");
  EXPECT_EQ(header_names(connected),
            (std::vector<std::string>{"Server", "Date", "Set-Cookie", "Content-Type",
                                      "Content-Length", "Cache-Control"}));
  const std::string set_cookie = connected.headers.value("Set-Cookie");
  EXPECT_EQ(set_cookie, "rur_panel=" + table_api::panel_cookie_value(TableFixture::kToken) +
                            "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");
  EXPECT_EQ(connected.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(connected.headers.value("Content-Length"), "18");

  // The cookie it hands out opens the administration routes to the owner.
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  cookie += "; zivora_owner=" + table.owner_session();
  EXPECT_EQ(table.send({.target = "/api/v1/tables", .headers = {{"Cookie", cookie}}}).status, 200);
}

TEST_F(HandlerTest, MethodsOutsideAPathsOwnAnswer405Or501) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"POST", "/", 405},           {"POST", "/mesa", 405},
      {"POST", "/admin", 405},      {"POST", "/transmision", 405},
      {"POST", "/app.js", 405},     {"PUT", "/api/v1/tables", 501},
      {"DELETE", "/", 501},         {"POST", "/propietario", 401},
      {"POST", "/apariencia", 401}, {"HEAD", "/api/v1/tables", 404},
  };
  for (const Case& c : cases) {
    http::Headers headers = c.status == 404 ? table.bearer() : http::Headers{};
    RawAnswer answer = table.send({.method = c.method, .target = c.target, .headers = headers});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(answer.json(), (json::Value{{"error", "Método no permitido"}}));
    }
  }
  // A JSON answer carries its body even to HEAD.
  RawAnswer head =
      table.send({.method = "HEAD", .target = "/api/v1/tables", .headers = table.bearer()});
  EXPECT_EQ(head.json(), (json::Value{{"error", "Ruta no encontrada"}}));
}

TEST_F(HandlerTest, BodiesAreReadWithinTheirLimitAndMustBeObjects) {
  struct Case {
    const char* name;
    std::string content_length;  // empty: that of the body
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"object", "", "{\"a\": 1}", 404, "Ruta no encontrada"},
      {"no body", "0", "", 404, "Ruta no encontrada"},
      {"at the limit", "", "{\"a\": \"" + std::string(65536 - 10, 'x') + "\"}", 404,
       "Ruta no encontrada"},
      {"over the limit", "65537", "", 413, "Solicitud demasiado grande"},
      {"array", "", "[]", 422, "Se requiere un objeto JSON"},
      {"null", "", "null", 422, "Se requiere un objeto JSON"},
      {"number", "", "5", 422, "Se requiere un objeto JSON"},
      {"string", "", "\"texto\"", 422, "Se requiere un objeto JSON"},
      {"truncated object", "", "{\"a\":", 422, "Solicitud inválida"},
      {"not JSON", "", "hola", 422, "Solicitud inválida"},
  };
  for (const Case& c : cases) {
    RawRequest request{
        .method = "POST", .target = "/api/v1/nada", .headers = table.bearer(), .body = c.body};
    if (!c.content_length.empty()) request.headers.add("Content-Length", c.content_length);
    RawAnswer answer = table.send(request);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.json(), (json::Value{{"error", c.error}})) << c.name;
  }
}

TEST(HandlerConfiguration, MissingConfigurationKeyIsInvalidRequestNotAFailure) {
  TableFixture table;
  table.store().update_config([](json::Value& config) { config.erase("tableId"); });
  RawAnswer answer = table.send({.target = "/api/v1/tables", .headers = table.bearer()});
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.json(), (json::Value{{"error", "Solicitud inválida"}}));
}

}  // namespace
}  // namespace zivora::testing
