// The gateway between a LAN screen (a client bound to 127.0.0.2 naming the
// gateway "192.0.2.10:<port>") or this computer and its two stand-in
// targets: what it answers itself, what it refuses, what reaches a target
// and in which form, and what its access log keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/program/program_paths.h"
#include "common/json.h"
#include "support/lan_relay.h"
#include "table_screens/gateway_fixture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigurationRefusal =
    R"({"error": "Configura los juegos desde la mini PC de esta mesa."})";
constexpr const char* kNotForScreens = "Ruta no disponible en pantalla de mesa";
constexpr const char* kUnavailable = "Servicio Korvane Zivora Z9Q no disponible";

std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body = {}) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& header : headers) raw += header + "\r\n";
  if (method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

std::vector<std::string> names_of(const http::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  return names;
}

TEST_F(GatewayTest, AnswersItsHealthItself) {
  for (const char* target : {"/health", "/health?x=1"}) {
    const Answer answer = lan_get(target);
    EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(names_of(answer.headers),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length"}));
    EXPECT_EQ(answer.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(answer.headers.value("Content-Length"), "37");
    EXPECT_EQ(answer.body, R"({"service":"rur-table","status":"ok"})");
  }
  EXPECT_EQ(from_lan(request("POST", "/health", {"Host: " + lan_host()})).status_line,
            "HTTP/1.0 404 " + std::string(kNotForScreens));
  EXPECT_EQ(from_lan("HEAD /health HTTP/1.1\r\nHost: " + lan_host() + "\r\n\r\n").status_line,
            "HTTP/1.0 501 Not Implemented");
  EXPECT_TRUE(table_.seen().empty());
  EXPECT_TRUE(replay_.seen().empty());
}

TEST_F(GatewayTest, ServesTheScreensSharedFilesFromTheWebFolder) {
  const fs::path web = program::ROOT() / "web";
  const struct {
    const char* target;
    const char* file;
    const char* type;
    bool nosniff;
  } cases[] = {
      {"/hls.min.js?v=2", "hls.min.js", "text/javascript", false},
      {"/theme.css", "theme.css", "text/css", false},
      {"/countries.js", "countries.js", "text/javascript", true},
      {"/flags/ar.svg", "flags/ar.svg", "image/svg+xml", true},
  };
  for (const auto& c : cases) {
    const Answer answer = lan_get(c.target);
    EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK") << c.target;
    EXPECT_EQ(answer.headers.value("Content-Type"), c.type) << c.target;
    EXPECT_EQ(answer.headers.contains("X-Content-Type-Options"), c.nosniff) << c.target;
    EXPECT_EQ(answer.headers.value("Cache-Control"), "no-cache") << c.target;
    EXPECT_TRUE(answer.body == read_file(web / c.file)) << c.target;
  }
  EXPECT_EQ(from_lan(request("POST", "/countries.js", {"Host: " + lan_host()})).status_line,
            "HTTP/1.0 404 " + std::string(kNotForScreens));
  EXPECT_EQ(lan_get("/flags/zz.svg").status_line, "HTTP/1.0 404 " + std::string(kNotForScreens));
}

TEST_F(GatewayTest, LanScreensAreRefusedTheTablesConfiguration) {
  const std::string host = "Host: " + lan_host();
  const struct {
    std::string raw;
    int status;
  } cases[] = {
      {request("GET", "/propietario", {host}), 403},
      {request("GET", "/api/v1/owner/status", {host}), 403},
      {request("GET", "/api/v1/device/desktop/exit", {host}), 403},
      {request("POST", "/api/v1/panel/connect", {host, "X-Rur-Panel: 1"}), 403},
      {request("POST", "/api/v1/device/local", {host, "X-Rur-Device: 1"}, "{}"), 403},
      {request("POST", "/api/score/preferences", {host, "X-Rur-Score: 1"}, "{}"), 403},
      {request("GET", "/api/v1/desktop/storage", {host}), 404},
      {request("GET", "/api/v1/sessions", {host}), 404},
      {request("GET", "/admin", {host}), 404},
      {request("GET", "/api/install-admin/connect", {host}), 404},
  };
  for (const auto& c : cases) {
    const Answer answer = from_lan(c.raw);
    if (c.status == 403) {
      EXPECT_EQ(answer.status_line, "HTTP/1.0 403 Forbidden") << c.raw;
      EXPECT_EQ(answer.body, kConfigurationRefusal) << c.raw;
      EXPECT_EQ(answer.headers.value("Content-Length"), "64");
      EXPECT_EQ(answer.headers.value("Content-Type"), "application/json");
      EXPECT_FALSE(answer.headers.contains("Set-Cookie"));
    } else {
      EXPECT_EQ(answer.status_line, "HTTP/1.0 404 " + std::string(kNotForScreens)) << c.raw;
      EXPECT_EQ(answer.headers.value("Content-Type"), "text/html;charset=utf-8");
      EXPECT_NE(answer.body.find(kNotForScreens), std::string::npos);
    }
  }
  EXPECT_TRUE(table_.seen().empty());
  EXPECT_TRUE(replay_.seen().empty());
}

TEST_F(GatewayTest, LanRequestsNamingThisComputerOrTwoHostsReachNoTarget) {
  const std::string table_port = std::to_string(table_.port());
  const std::string gateway_port = std::to_string(port());
  const struct {
    std::string raw;
    const char* status_line;
  } cases[] = {
      {request("GET", "/mesa", {"Host: 127.0.0.1:" + table_port}), "HTTP/1.0 403 Forbidden"},
      {request("GET", "/mesa", {"Host: LOCALHOST:" + gateway_port}), "HTTP/1.0 403 Forbidden"},
      {request("GET", "/mesa", {"Host: [::1]:" + gateway_port}), "HTTP/1.0 403 Forbidden"},
      {"GET /mesa HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {request("GET", "/mesa", {"Host: " + lan_host(), "host: 127.0.0.1:" + table_port}),
       "HTTP/1.0 400 Bad Request"},
      {request("GET", "/health", {"Host: " + lan_host(), "Host: " + lan_host()}),
       "HTTP/1.0 400 Bad Request"},
      {request("GET", "/mesa", {"Host: " + lan_host(), "Origin: http://a", "ORIGIN: http://b"}),
       "HTTP/1.0 400 Bad Request"},
      {"POST /api/v1/device/pair HTTP/1.1\r\nHost: " + lan_host() +
           "\r\nContent-Length: 65537\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large"},
      {"POST /api/v1/device/pair HTTP/1.1\r\nHost: " + lan_host() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" + std::string(65537, 'x') +
           "\r\n0\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(from_lan(c.raw).status_line, c.status_line) << c.raw.substr(0, 200);
  EXPECT_TRUE(table_.seen().empty());
  // The same request with the LAN Host goes on, with that Host.
  EXPECT_EQ(lan_get("/mesa").status_line, "HTTP/1.0 200 OK");
  ASSERT_EQ(table_.seen().size(), 1u);
  EXPECT_EQ(table_.seen()[0].headers.value("Host"), lan_host());
}

// Every route that only the table's own computer may use, in every spelling
// a LAN screen could try: the gateway answers it itself and no target ever
// sees it.
TEST_F(GatewayTest, NoSpellingOfALocalOnlyRoutePassesForALanScreen) {
  const struct {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/api/v1/owner/status"},
      {"POST", "/api/v1/owner/login"},
      {"POST", "/api/v1/panel/connect"},
      {"GET", "/propietario"},
      {"GET", "/owner.js"},
      {"GET", "/actualizar"},
      {"GET", "/direct-updates.js"},
      {"GET", "/obs-admin"},
      {"GET", "/obs-admin.js"},
      {"GET", "/apariencia"},
      {"GET", "/privacidad"},
      {"GET", "/privacy.js"},
      {"GET", "/soporte"},
      {"GET", "/support.js"},
      {"GET", "/support.css"},
      {"GET", "/almacenamiento"},
      {"GET", "/storage.js"},
      {"GET", "/plov"},
      {"GET", "/plov.js"},
      {"GET", "/configurar"},
      {"GET", "/actualizaciones"},
      {"GET", "/admin"},
      {"POST", "/api/v1/device/local"},
      {"GET", "/api/v1/device/desktop/status"},
      {"POST", "/api/v1/device/desktop/exit"},
      {"GET", "/api/v1/desktop/startup"},
      {"POST", "/api/v1/desktop/launch"},
      {"POST", "/api/v1/desktop/exit"},
      {"POST", "/api/v1/desktop/shutdown"},
      {"POST", "/api/v1/device/desktop/support/prepare"},
      {"GET", "/api/v1/desktop/storage"},
      {"GET", "/instalar/admin"},
      {"POST", "/api/install-admin/connect"},
      {"GET", "/api/v1/plov-admin/status"},
      {"GET", "/capture/live.ts"},
      {"POST", "/api/score/preferences"},
  };
  const std::string table = "127.0.0.1:" + std::to_string(table_.port());
  const auto spellings = [&](const std::string& path) {
    std::string encoded = path;  // the first letter of the last segment as an escape
    const std::size_t last = path.rfind('/') + 1;
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(path[last]));
    encoded.replace(last, 1, escape);
    return std::vector<std::string>{
        path,
        encoded,
        "/api/v1/device/%2e%2e/%2e%2e/%2e%2e" + path,
        "/api/v1/device/../../.." + path,
        "/device-live/.." + path,
        "/s/x/../.." + path,
        "/mesa/.." + path,
        "http://" + table + path,
        "http://" + table + "/api/v1/device/../../.." + path,
    };
  };
  const std::vector<std::string> hosts = {
      "Host: " + lan_host(), "Host: LOCALHOST:" + std::to_string(port()), "Host: 127.9.9.9", ""};
  for (const auto& route : routes) {
    for (const std::string& target : spellings(route.path)) {
      for (const std::string& host : hosts) {
        std::vector<std::string> headers = {"X-Rur-Device: 1", "X-Rur-Panel: 1", "X-Rur-Score: 1"};
        if (!host.empty()) headers.push_back(host);
        const Answer answer = from_lan(request(route.method, target, headers, "{}"));
        EXPECT_TRUE(answer.status_line.starts_with("HTTP/1.0 403 ") ||
                    answer.status_line.starts_with("HTTP/1.0 404 "))
            << route.method << " " << target << " " << host << ": " << answer.status_line;
      }
    }
  }
  EXPECT_TRUE(table_.seen().empty());
  EXPECT_TRUE(replay_.seen().empty());
}

TEST_F(GatewayTest, ThisComputersConfigurationRequestsReachTheirTargetAsLocal) {
  const std::string self = "127.0.0.1:" + std::to_string(port());
  const std::string table_host = "127.0.0.1:" + std::to_string(table_.port());
  const std::string replay_host = "127.0.0.1:" + std::to_string(replay_.port());
  const struct {
    std::string raw;
    StandIn* target;
    std::string host;
  } forwarded[] = {
      {request("GET", "/propietario", {"Host: " + self}), &table_, table_host},
      {request("GET", "/soporte", {"Host: LOCALHOST:" + std::to_string(port())}), &table_,
       table_host},
      {request("POST", "/api/v1/panel/connect",
               {"Host: " + self, "Origin: http://" + self, "X-Rur-Panel: 1"}),
       &table_, table_host},
      {request("POST", "/api/install-admin/connect", {"Host: " + self}, "{}"), &replay_,
       replay_host},
      {request("POST", "/api/score/preferences", {"Host: " + self}, "{}"), &replay_, replay_host},
  };
  for (const auto& c : forwarded) {
    c.target->forget();
    const Answer answer = from_here(c.raw);
    EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK") << c.raw;
    const auto seen = c.target->seen();
    ASSERT_EQ(seen.size(), 1u) << c.raw;
    EXPECT_EQ(seen[0].headers.value("Host"), c.host);
    EXPECT_EQ(seen[0].headers.get_all("Host").size(), 1u);
    EXPECT_EQ(seen[0].headers.value("Origin"), "http://" + c.host);
    EXPECT_EQ(seen[0].headers.value("X-Rur-Gateway-Client"), "127.0.0.1");
  }
  table_.forget();
  for (const std::string& refused :
       {request("GET", "/soporte", {"Host: " + table_host}),
        request("GET", "/soporte", {"Host: " + self, "Origin: null"}),
        request("GET", "/soporte", {"Host: 127.0.0.1"}), request("GET", "/soporte", {})}) {
    EXPECT_EQ(from_here(refused).body, kConfigurationRefusal) << refused;
  }
  EXPECT_TRUE(table_.seen().empty());
}

TEST_F(GatewayTest, ForwardsOnlyAllowedHeadersAndNamesTheScreen) {
  const Answer answer = from_lan(request(
      "POST", "/api/v1/device/pair?x=1&y=%20",
      {"Host: " + lan_host(), "Origin: http://" + lan_host(), "X-Rur-Device: 1",
       "idempotency-KEY: k1", "Authorization: Bearer secreto", "User-Agent: tablet",
       "X-Rur-Gateway-Client: 10.9.9.9", "Cookie: dur_urorado=x", "Content-Type: application/json"},
      R"({"code":"123456"})"));
  EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK");
  const auto seen = table_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/device/pair?x=1&y=%20");
  EXPECT_EQ(seen[0].body, R"({"code":"123456"})");
  EXPECT_EQ(names_of(seen[0].headers),
            (std::vector<std::string>{"Host", "Origin", "X-Rur-Device", "idempotency-KEY", "Cookie",
                                      "Content-Type", "X-Rur-Gateway-Client", "Content-Length"}));
  EXPECT_EQ(seen[0].headers.value("Origin"), "http://" + lan_host());
  // Whatever the screen claimed, the target learns its real address.
  EXPECT_EQ(seen[0].headers.get_all("X-Rur-Gateway-Client"), std::vector<std::string>{"127.0.0.2"});

  // A GET without body carries no length; a POST without body says 0.
  lan_get("/api/table-review/window?from=1");
  from_lan(request("POST", "/api/score/action", {"Host: " + lan_host()}));
  const auto replayed = replay_.seen();
  ASSERT_EQ(replayed.size(), 2u);
  EXPECT_EQ(replayed[0].target, "/api/table-review/window?from=1");
  EXPECT_FALSE(replayed[0].headers.contains("Content-Length"));
  EXPECT_EQ(replayed[1].headers.value("Content-Length"), "0");
}

// The services behind the gateway believe the relayed address only with the
// gateway's key: the gateway sends its own to each on this computer, never
// a key a screen sent.
TEST_F(GatewayTest, SendsItsOwnKeyToTheServicesOfThisComputer) {
  table_screens::ServerAttributes attributes = gateway_->attributes();
  attributes.gateway_key = "clave-de-la-pasarela";
  gateway_->stop();
  gateway_ = std::make_unique<table_screens::Gateway>("127.0.0.1", 0, attributes);
  gateway_->start();
  for (const char* path : {"/api/v1/device/pair", "/api/score/action"}) {
    from_lan(request("POST", path,
                     {"Host: " + lan_host(), "X-Rur-Device: 1", "X-Rur-Gateway-Key: de-la-tableta"},
                     "{}"));
  }
  ASSERT_EQ(table_.seen().size(), 1u);
  EXPECT_EQ(table_.seen()[0].headers.get_all("X-Rur-Gateway-Key"),
            std::vector<std::string>{"clave-de-la-pasarela"});
  ASSERT_EQ(replay_.seen().size(), 1u);
  EXPECT_EQ(replay_.seen()[0].headers.get_all("X-Rur-Gateway-Key"),
            std::vector<std::string>{"clave-de-la-pasarela"});
}

TEST_F(GatewayTest, PassesTheTargetsAnswerBackWhole) {
  const Answer plain = lan_get("/mesa");
  EXPECT_EQ(plain.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(names_of(plain.headers),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Set-Cookie", "Set-Cookie",
                                      "Content-Length"}));
  EXPECT_NE(plain.headers.value("Server"), "stand-in");
  EXPECT_EQ(plain.body, "mesa");

  replay_.answer_with([](http::Request&, http::Response& r) {
    r.start(409, {{"Transfer-Encoding", "chunked"}, {"X-Part", "uno"}});
    r.write("4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
  });
  const Answer chunked = lan_get("/device-live/status");
  EXPECT_EQ(chunked.status_line, "HTTP/1.0 409 Conflict");
  EXPECT_EQ(chunked.headers.value("Content-Length"), "7");
  EXPECT_FALSE(chunked.headers.contains("Transfer-Encoding"));
  EXPECT_EQ(chunked.headers.value("X-Part"), "uno");
  EXPECT_EQ(chunked.body, "abcdefg");

  // Cut short, or not an answer at all: the target is unavailable.
  replay_.answer_with([](http::Request&, http::Response& r) {
    r.start(200, {{"Content-Length", "10"}});
    r.write("abc");
  });
  EXPECT_EQ(lan_get("/device-live/status").status_line,
            "HTTP/1.0 503 " + std::string(kUnavailable));
  // Closed before a status line, as a target ended mid-request: the same.
  replay_.answer_with([](http::Request&, http::Response&) {});
  EXPECT_EQ(lan_get("/device-live/status").status_line,
            "HTTP/1.0 503 " + std::string(kUnavailable));
}

TEST_F(GatewayTest, AnUnreachableTargetIsUnavailable) {
  table_screens::ServerAttributes attributes = gateway_->attributes();
  {
    // A port on which nothing listens.
    http::Server closed(http::ServerOptions{}, [](http::Request&, http::Response&) {});
    attributes.replay_port = closed.port();
  }
  gateway_->stop();
  gateway_ = std::make_unique<table_screens::Gateway>("127.0.0.1", 0, attributes);
  gateway_->start();
  const Answer answer = lan_get("/device-live/live.m3u8?delay=2");
  EXPECT_EQ(answer.status_line, "HTTP/1.0 503 " + std::string(kUnavailable));
  EXPECT_EQ(answer.headers.value("Connection"), "close");
  EXPECT_NE(answer.body.find(kUnavailable), std::string::npos);
}

TEST_F(GatewayTest, LogsEveryAnswerWithoutShareTokens) {
  lan_get("/propietario");
  lan_get("/s/tokenSecreto123/qr.svg?x=1");
  from_lan("PUT /mesa HTTP/1.1\r\nHost: " + lan_host() + "\r\n\r\n");
  from_lan("GET /a%20b\xe9 HTTP/1.0\r\n\r\n");
  const std::string log = access_log(4);
  EXPECT_EQ(log.find("tokenSecreto123"), std::string::npos);
  // One line per answer, with when it began; lines of answers close in time
  // may land in either order, so they are read in the order of their "at".
  std::vector<std::pair<double, std::string>> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << log;
    const std::string line = log.substr(at, end - at);
    lines.emplace_back(json::parse_strict(line).at("at").get<double>(), line);
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  const char* expected[] = {
      R"(, "ip": "127.0.0.2", "path": "/propietario", "status": 403})",
      R"(, "ip": "127.0.0.2", "path": "/s/[enlace-privado]", "status": 200})",
      R"(, "ip": "127.0.0.2", "path": "/mesa", "status": 501})",
      R"(, "ip": "127.0.0.2", "path": "/a%20b\u00e9", "status": 404})",
  };
  ASSERT_EQ(lines.size(), std::size(expected)) << log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i].second;
    EXPECT_TRUE(line.starts_with("{\"at\": 1")) << line;
    EXPECT_TRUE(line.ends_with(expected[i])) << line;
  }
}

// The log stays open between lines; one that another program rotates or
// removes meanwhile gets the next line in a new file under its name, and a
// file moved away keeps only what it had.
TEST_F(GatewayTest, TheAccessLogFollowsItsNameWhenRotatedOrRemoved) {
  const std::filesystem::path log = dir_ / "data" / "table-access.log";
  const std::filesystem::path rotated = dir_ / "data" / "table-access.log.1";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool moved;  // the earlier file lives on as `rotated`
  };
  const std::vector<Case> cases = {
      {"moved away", [&] { std::filesystem::rename(log, rotated); }, true},
      {"removed", [&] { std::filesystem::remove(log); }, false},
      {"moved away and replaced",
       [&] {
         std::filesystem::rename(log, rotated);
         write_file(log, "");
       },
       true},
  };
  const auto lines_of = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log);
    std::filesystem::remove(rotated);
    lan_get("/mesa");
    const std::string before = access_log(1);
    ASSERT_EQ(lines_of(before), 1) << c.name << ": " << before;
    c.change();
    lan_get("/propietario");
    const std::string after = access_log(1);
    EXPECT_EQ(lines_of(after), 1) << c.name << ": " << after;
    EXPECT_NE(after.find(R"("path": "/propietario", "status": 403})"), std::string::npos)
        << c.name << ": " << after;
    if (c.moved) {
      EXPECT_EQ(read_file(rotated), before) << c.name;
    }
  }
}

TEST_F(GatewayTest, AnswersGoOutWhenTheAccessLogCannotBeWritten) {
  // The data folder is a file: no log line can be written.
  write_file(dir_ / "not-a-folder", "");
  restart_gateway(dir_ / "not-a-folder");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lan_get("/health").status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(lan_get("/mesa").body, "mesa");
  // Each answer's line is tried once the answer has ended.
  gateway_->stop();
  gateway_->wait_for_requests(std::chrono::seconds(5));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Said once, not once per answer.
  EXPECT_NE(errors.find("table-access.log"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("table-access.log"), errors.rfind("table-access.log")) << errors;
}

TEST_F(GatewayTest, ARelayedBrowserIsALanScreen) {
  // The relay takes the gateway's port on 127.0.0.3, free since the gateway
  // listens on 127.0.0.1 only.
  LanRelay relay(port());
  const std::string host = "Host: mesa.test:" + std::to_string(port());
  const Answer answer = parse_answer(exchange_from(
      "127.0.0.1", relay.port(), request("GET", "/mesa", {host, "X-Rur-Gateway-Client: 127.0.0.1"}),
      kLanRelayAddress));
  EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK");
  ASSERT_EQ(table_.seen().size(), 1u);
  EXPECT_EQ(table_.seen()[0].headers.get_all("X-Rur-Gateway-Client"),
            std::vector<std::string>{"127.0.0.2"});
  EXPECT_NE(access_log(1).find(R"("ip": "127.0.0.2", "path": "/mesa", "status": 200)"),
            std::string::npos);
}

}  // namespace
}  // namespace zivora::testing
