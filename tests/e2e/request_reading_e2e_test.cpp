// How every service of this build reads a request, run as a venue runs
// them: a table server ("recorder") with the replay service it starts, the
// table-screen gateway in front of both, and a venue Center. A length of
// every shape, a JSON member given twice, a client that waits for
// "100 Continue", a body in chunks, one cut short and one at its route's
// bound get one reading from all of them, each answered in the service's
// own form; and the gateway keeps a LAN screen from naming this computer in
// any spelling.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "contract/center_protect/center_protect.h"
#include "e2e/build_service.h"
#include "e2e/table_process.h"
#include "platform/sealer.h"
#include "support/http_reply.h"
#include "support/lan_relay.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::http::reason_phrase;
using zivora::json::Value;
using zivora::testing::fetch_local;
using zivora::testing::Reply;
using zivora::testing::reply_of;
using zivora::testing::Service;
using zivora::testing::TableProcess;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using namespace std::chrono_literals;

constexpr const char* kCenterReady =
    "Centro local listo; no se inició ninguna transmisión pública.";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One connection from `source`, spoken byte for byte; every wait is bounded.
class Conversation {
 public:
  Conversation(std::uint16_t port, const char* source) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in near{};
    near.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &near.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&near), sizeof near);
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(port);
    far.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0;
  }
  ~Conversation() { ::close(fd_); }

  void send(const std::string& bytes) {
    for (std::size_t sent = 0; connected_ && sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += std::size_t(n);
    }
  }
  // Ends the client's side; the answer can still come.
  void end() { ::shutdown(fd_, SHUT_WR); }
  // What came until a head's end, the server's close or 10 s of silence.
  std::string head() {
    while (received_.find("\r\n\r\n") == std::string::npos && receive()) {
    }
    const std::size_t end = received_.find("\r\n\r\n");
    const std::string head = received_.substr(0, end == std::string::npos ? end : end + 4);
    received_.erase(0, head.size());
    return head;
  }
  // Everything until the server closes (or 10 s of silence).
  std::string rest() {
    while (receive()) {
    }
    return std::move(received_);
  }

 private:
  bool receive() {
    pollfd ready{fd_, POLLIN, 0};
    if (!connected_ || ::poll(&ready, 1, 10000) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, std::size_t(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

// --- the ways a body is framed ------------------------------------------------

std::string hex(std::size_t size) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", size);
  return text;
}

// `json` followed by blanks up to `size` bytes.
std::string padded(const std::string& json, std::size_t size) {
  return json + std::string(size - json.size(), ' ');
}

// `body` in two chunks, the first with an extension, and the last chunk.
std::string in_chunks(const std::string& body) {
  const std::size_t half = body.size() / 2;
  return hex(half) + ";part=1\r\n" + body.substr(0, half) + "\r\n" + hex(body.size() - half) +
         "\r\n" + body.substr(half) + "\r\n0\r\n\r\n";
}

constexpr const char* kChunked = "Transfer-Encoding: chunked\r\n";

std::string length(std::size_t value) {
  return "Content-Length: " + std::to_string(value) + "\r\n";
}

// What a service makes of a body: the answer's status, a text in it, and
// whether the route acted on it.
struct Outcome {
  int status;
  std::string text;
  bool acts;
};

// A route of a service that reads its body, and the service's own answers.
struct BodyRoute {
  std::string service;
  std::uint16_t port;
  std::string head;  // request line and the route's own headers
  std::string body;  // a body the route reads
  Outcome whole;     // the answer to that body, read whole
  Outcome none;      // the answer to no body at all
  std::size_t limit;
  std::string type;                         // the type of its refusals
  std::function<std::string(int)> refusal;  // a text of its refusal with a status
  std::function<std::string()> state;       // what the route changes when it acts
};

// One way of framing a route's request, and which of the route's answers it
// deserves.
struct Framing {
  std::string name;
  std::function<std::string(const BodyRoute&)> request;
  bool closes;  // the client ends its side after its bytes
  enum { kWhole, kNone, kInvalid, kTooLarge, kHeadTooLarge } expect;
};

const Framing kFramings[] = {
    {"a chunked body",
     [](const BodyRoute& r) { return r.head + kChunked + "\r\n" + in_chunks(r.body); }, false,
     Framing::kWhole},
    {"a chunk size of letters",
     [](const BodyRoute& r) { return r.head + kChunked + "\r\nzz\r\n" + r.body + "\r\n0\r\n\r\n"; },
     false, Framing::kInvalid},
    {"a chunk without its line end",
     [](const BodyRoute& r) {
       return r.head + kChunked + "\r\n" + hex(r.body.size()) + "\r\n" + r.body + "0\r\n\r\n";
     },
     false, Framing::kInvalid},
    {"chunks past the limit",
     [](const BodyRoute& r) {
       return r.head + kChunked + "\r\n" + in_chunks(padded(r.body, r.limit + 1));
     },
     false, Framing::kTooLarge},
    {"chunks cut off",
     [](const BodyRoute& r) {
       return r.head + kChunked + "\r\n" + hex(r.body.size()) + "\r\n" + r.body.substr(0, 4);
     },
     true, Framing::kInvalid},
    {"a length and chunks",
     [](const BodyRoute& r) {
       return r.head + length(r.body.size()) + kChunked + "\r\n" + in_chunks(r.body);
     },
     false, Framing::kInvalid},
    {"a coding other than chunks",
     [](const BodyRoute& r) { return r.head + "Transfer-Encoding: gzip\r\n\r\n" + r.body; }, true,
     Framing::kInvalid},
    {"a body shorter than its length",
     [](const BodyRoute& r) { return r.head + length(r.body.size() + 22) + "\r\n" + r.body; }, true,
     Framing::kInvalid},
    {"no byte of an announced body",
     [](const BodyRoute& r) { return r.head + length(r.body.size()) + "\r\n"; }, true,
     Framing::kInvalid},
    {"no length", [](const BodyRoute& r) { return r.head + "\r\n"; }, false, Framing::kNone},
    {"a length of 0", [](const BodyRoute& r) { return r.head + length(0) + "\r\n"; }, false,
     Framing::kNone},
    {"a body at the limit",
     [](const BodyRoute& r) { return r.head + length(r.limit) + "\r\n" + padded(r.body, r.limit); },
     false, Framing::kWhole},
    {"a body one byte past the limit",
     [](const BodyRoute& r) {
       return r.head + length(r.limit + 1) + "\r\n" + padded(r.body, r.limit + 1);
     },
     false, Framing::kTooLarge},
    {"a head past 64 KiB",
     [](const BodyRoute& r) {
       return r.head + "X-Relleno: " + std::string(70000, 'a') + "\r\n" + length(r.body.size()) +
              "\r\n" + r.body;
     },
     false, Framing::kHeadTooLarge},
    {"a request line of another protocol",
     [](const BodyRoute& r) {
       std::string head = r.head;
       head.replace(head.find(" HTTP/1.1\r\n"), 11, " HTTQ/1.1\r\n");
       return head + length(r.body.size()) + "\r\n" + r.body;
     },
     false, Framing::kInvalid},
};

// The table server with its replay service, the gateway and a Center, once
// for every test here.
class RequestReadingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway_port_ = unused_port();
    center_port_ = unused_port();
    table_ = new TableProcess(Value{{"gatewayHost", "127.0.0.1"}, {"gatewayPort", gateway_port_}});
    gateway_ = new Service("gateway", table_->folder() / "config.json", table_->folder() / "local");
    center_dir_ = new TempDir;
    center_ = new Service(
        {"--service", "center", "--data-dir", (*center_dir_ / "centro").string(), "--port",
         std::to_string(center_port_), "--no-browser"},
        zivora::platform::EnvOverrides{{"XDG_CONFIG_HOME", (*center_dir_ / "config").string()},
                                       {"LOCALAPPDATA", (*center_dir_ / "local").string()}});
  }
  static void TearDownTestSuite() {
    delete center_;
    delete center_dir_;
    delete gateway_;
    delete table_;
  }
  void SetUp() override {
    ASSERT_TRUE(gateway_->wait_for_line("Pantalla de mesa: puerto ")) << gateway_->err();
    ASSERT_TRUE(center_->wait_for_line(kCenterReady)) << center_->out() << center_->err();
  }

  static std::string host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
  // The Center's control token, from its saved state.
  static std::string unsealed_center_control() {
    const fs::path machine =
        fs::exists("/etc/machine-id") ? "/etc/machine-id" : "/var/lib/dbus/machine-id";
    const zivora::platform::Sealer sealer(*center_dir_ / "config" / "korvane-zivora-seal", machine);
    const Value saved =
        Value::parse(zivora::testing::read_file(*center_dir_ / "centro" / "center.json"));
    return zivora::center_protect::protect(sealer, saved.at("control").get<std::string>(), true);
  }

  static TableProcess* table_;
  static Service* gateway_;
  static TempDir* center_dir_;
  static Service* center_;
  static std::uint16_t gateway_port_;
  static std::uint16_t center_port_;
};

TableProcess* RequestReadingE2E::table_ = nullptr;
Service* RequestReadingE2E::gateway_ = nullptr;
TempDir* RequestReadingE2E::center_dir_ = nullptr;
Service* RequestReadingE2E::center_ = nullptr;
std::uint16_t RequestReadingE2E::gateway_port_ = 0;
std::uint16_t RequestReadingE2E::center_port_ = 0;

TEST_F(RequestReadingE2E, EveryServiceReadsARequestTheOneWayAndAnswersInItsOwnForm) {
  const std::string bearer = std::string("Authorization: Bearer ") + TableProcess::kToken + "\r\n";
  const std::uint16_t table = table_->port();
  const std::uint16_t replay = table_->replay_port();
  // A route of each service that reads its body, up to the length.
  const auto table_post = [&](const std::string& more) {
    return "POST /api/v1/nada HTTP/1.1\r\nHost: " + host(table) + "\r\n" + bearer + more;
  };
  const auto gateway_post = [&](const std::string& more) {
    return "POST /api/v1/device/pair HTTP/1.1\r\nHost: " + host(gateway_port_) + "\r\n" + more;
  };
  const auto score_post = [&](const std::string& more) {
    return "POST /api/score/action HTTP/1.1\r\nHost: " + host(replay) + "\r\n" + bearer +
           "X-Rur-Score: 1\r\n" + more;
  };
  const auto center_post = [&](const std::string& named, const std::string& more) {
    return "POST /api/change HTTP/1.1\r\nHost: " + named + "\r\nX-Zivora-Center: 1\r\n" + more;
  };
  const std::string table_json = "application/json; charset=utf-8";
  const std::string plain_json = "application/json";
  const std::string gateway_page = "text/html;charset=utf-8";
  const std::string table_refused = "Origen o cabecera de pantalla inválido";
  const std::string center_token =
      "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS";
  const struct {
    std::string caller;
    std::uint16_t port;
    std::string head;  // request line and headers, without the empty line
    std::string body;
    bool continues;  // the client waits for "100 Continue" before its body
    int status;
    std::string type;
    std::string text;  // the refusal's text, in the body
  } rows[] = {
      {"table, a negative length", table, table_post("Content-Length: -1\r\n"), "{}", false, 413,
       table_json, "Solicitud demasiado grande"},
      {"table, letters", table, table_post("Content-Length: abc\r\n"), "{}", false, 422, table_json,
       "Solicitud inválida"},
      {"table, a signed length", table, table_post("Content-Length: +2\r\n"), "{}", false, 404,
       table_json, "Ruta no encontrada"},
      {"table, 23 digits", table, table_post("Content-Length: 99999999999999999999999\r\n"), "",
       false, 413, table_json, "Solicitud demasiado grande"},
      {"table, waiting to send", table, table_post("Expect: 100-continue\r\nContent-Length: 2\r\n"),
       "{}", true, 404, table_json, "Ruta no encontrada"},
      {"gateway, a negative length", gateway_port_, gateway_post("Content-Length: -1\r\n"), "{}",
       false, 413, gateway_page, "413 Payload Too Large"},
      {"gateway, letters", gateway_port_, gateway_post("Content-Length: abc\r\n"), "{}", false, 400,
       gateway_page, "400 Bad Request"},
      {"gateway, a signed length", gateway_port_, gateway_post("Content-Length: +2\r\n"), "{}",
       false, 403, table_json, table_refused},
      {"gateway, waiting to send", gateway_port_,
       gateway_post("Expect: 100-continue\r\nContent-Length: 2\r\n"), "{}", true, 403, table_json,
       table_refused},
      {"score, a member given twice", replay, score_post("Content-Length: 13\r\n"),
       R"({"a":1,"a":2})", false, 422, plain_json, "Solicitud inválida"},
      {"score, a negative length", replay, score_post("Content-Length: -1\r\n"), "{}", false, 413,
       plain_json, "Solicitud inválida"},
      {"score, waiting to send", replay,
       score_post("Expect: 100-continue\r\nContent-Length: 13\r\n"), R"({"a":1,"a":2})", true, 422,
       plain_json, "Solicitud inválida"},
      {"Center, another computer's name first", center_port_,
       center_post("127.0.0.2:" + std::to_string(center_port_), "Content-Length: -5\r\n"), "{}",
       false, 403, plain_json, "El centro se controla desde esta laptop"},
      {"Center, a negative length", center_port_,
       center_post(host(center_port_), "Content-Length: -5\r\n"), "{}", false, 413, plain_json,
       "Solicitud demasiado grande"},
      {"Center, 20 digits", center_port_,
       center_post(host(center_port_), "Content-Length: 99999999999999999999\r\n"), "", false, 413,
       plain_json, "Solicitud demasiado grande"},
      {"Center, a signed length", center_port_,
       center_post(host(center_port_), "Content-Length: +2\r\n"), "{}", false, 401, plain_json,
       center_token},
      {"Center, waiting to send", center_port_,
       center_post(host(center_port_), "Expect: 100-continue\r\nContent-Length: 2\r\n"), "{}", true,
       401, plain_json, center_token},
  };
  for (const auto& row : rows) {
    Conversation client(row.port, "127.0.0.1");
    client.send(row.head + "\r\n");
    if (row.continues) {
      EXPECT_EQ(client.head(), kContinue) << row.caller;
    }
    client.send(row.body);
    const Reply answer = reply_of(client.rest());
    EXPECT_EQ(answer.status, row.status) << row.caller << ": " << answer.body;
    EXPECT_EQ(answer.type(), row.type) << row.caller;
    EXPECT_NE(answer.body.find(row.text), std::string::npos) << row.caller << ": " << answer.body;
  }
}

// Every service reads a chunked body as it reads one with a length, under
// the same bound, and acts on no body it did not receive whole; what it
// refuses, before or at the route, it refuses in its own form.
TEST_F(RequestReadingE2E, EveryServiceReadsChunksAndActsOnNoBodyCutShort) {
  const std::string bearer = std::string("Authorization: Bearer ") + TableProcess::kToken + "\r\n";
  const std::string grant =
      table_->admin("POST", "/api/v1/broadcast-grants", {{"name", "Repeticiones"}})
          .json()
          .at("token");
  const auto rows_of = [&](const char* sql) {
    return std::to_string(table_->database().query_one(sql)->get<std::int64_t>(0));
  };
  const auto json_refusal = [](std::string invalid, std::string too_large) {
    return [=](int status) { return status == 400 ? invalid : too_large; };
  };
  const std::string center_control = unsealed_center_control();
  const std::string table_json = "application/json; charset=utf-8";
  const std::vector<BodyRoute> routes = {
      {"the table server",
       table_->port(),
       "POST /api/v1/broadcast-grants HTTP/1.1\r\nHost: " + host(table_->port()) + "\r\n" + bearer,
       R"({"name":"Chunked"})",
       {200, R"("name": "Chunked")", true},
       {200, R"("name": "Laptop OBS")", true},
       65536,
       table_json,
       json_refusal("Solicitud inválida", "Solicitud demasiado grande"),
       [&] { return table_->admin("GET", "/api/v1/broadcast-grants").body; }},
      {"the replay service",
       table_->replay_port(),
       "POST /api/diagnostic HTTP/1.1\r\nHost: " + host(table_->replay_port()) +
           "\r\nX-Rur-Replay: 1\r\nAuthorization: Bearer " + grant + "\r\n",
       R"({"obs":true})",
       {200, R"("ok": true)", true},
       {413, "Solicitud inválida", false},
       4096,
       "application/json",
       json_refusal("Solicitud inválida", "Solicitud inválida"),
       [&] {
         return fetch_local(table_->replay_port(), "GET", "/api/diagnostic",
                            {{"Authorization", "Bearer " + grant}})
             .body;
       }},
      {"the install routes",
       table_->replay_port(),
       "POST /api/install-admin/codes HTTP/1.1\r\nHost: " + host(table_->replay_port()) +
           "\r\nX-Rur-Install: 1\r\n" + bearer,
       R"({"hours":2})",
       {200, R"("hours": 2)", true},
       {413, "Solicitud inválida", false},
       4096,
       "application/json",
       json_refusal("Solicitud inválida", "Solicitud inválida"),
       [&] { return rows_of("SELECT COUNT(*) FROM obs_install_codes"); }},
      // A screen's pairing through the gateway: the table answers a name it
      // refuses before counting an attempt, an empty body as an attempt.
      {"the gateway",
       gateway_port_,
       "POST /api/v1/device/pair HTTP/1.1\r\nHost: " + host(gateway_port_) +
           "\r\nX-Rur-Device: 1\r\n",
       R"({"name":""})",
       {422, "Escribe un nombre de pantalla de hasta 80 caracteres", false},
       {403, "Código incorrecto, utilizado o vencido", true},
       65536,
       "text/html;charset=utf-8",
       [](int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); },
       [&] { return rows_of("SELECT COUNT(*) FROM pairing_attempts"); }},
      {"the Center",
       center_port_,
       "POST /api/change HTTP/1.1\r\nHost: " + host(center_port_) +
           "\r\nX-Zivora-Center: 1\r\nAuthorization: Bearer " + center_control + "\r\n",
       R"({"action":"revoke-output"})",
       {200, R"("theme": )", true},
       {413, "Solicitud demasiado grande", false},
       8192,
       "application/json",
       json_refusal("Solicitud inválida", "Solicitud demasiado grande"),
       [&] {
         return fetch_local(center_port_, "GET", "/api/manage",
                            {{"Authorization", "Bearer " + center_control}})
             .json()
             .at("outputUrl")
             .get<std::string>();
       }},
  };
  for (const BodyRoute& route : routes) {
    for (const Framing& framing : kFramings) {
      const std::string row = route.service + ", " + framing.name;
      const std::string before = route.state();
      Conversation client(route.port, "127.0.0.1");
      client.send(framing.request(route));
      if (framing.closes) client.end();
      const Reply answer = reply_of(client.rest());
      Outcome expected = framing.expect == Framing::kWhole ? route.whole : route.none;
      const int refused = framing.expect == Framing::kInvalid        ? 400
                          : framing.expect == Framing::kTooLarge     ? 413
                          : framing.expect == Framing::kHeadTooLarge ? 431
                                                                     : 0;
      if (refused != 0) {
        expected = {refused, route.refusal(refused), false};
        EXPECT_EQ(answer.type(), route.type) << row;
      }
      EXPECT_EQ(answer.status, expected.status) << row << ": " << answer.body;
      EXPECT_NE(answer.body.find(expected.text), std::string::npos) << row << ": " << answer.body;
      EXPECT_EQ(route.state() != before, expected.acts) << row;
    }
  }
}

// A screen on the LAN never reaches a target naming this computer, whatever
// way it writes the loopback.
TEST_F(RequestReadingE2E, TheGatewayRefusesALanScreenEverySpellingOfThisComputer) {
  const std::string port = std::to_string(gateway_port_);
  for (const std::string named :
       {"127.1:" + port, std::string("127.1"), "127.0.1:" + port, "0x7f000001:" + port,
        "2130706433:" + port, "0177.0.0.1:" + port, "0x7f.1:" + port, "127.65535:" + port}) {
    Conversation screen(gateway_port_, zivora::testing::kLanClientAddress);
    screen.send("GET /mesa HTTP/1.1\r\nHost: " + named + "\r\n\r\n");
    const Reply answer = reply_of(screen.rest());
    EXPECT_EQ(answer.status, 403) << named;
    EXPECT_EQ(answer.type(), "text/html;charset=utf-8") << named;
  }
}

}  // namespace
