// The Center's HTTP front on loopback: who may ask, what every answer
// carries, the request bodies and the routes of the local Center.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

#include "base/program/program_paths.h"
#include "center_fixture.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_front.h"
#include "shared/lan_discovery/lan_discovery.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/private_network.h"
#include "table_server/scripted_service.h"

namespace {

namespace fs = std::filesystem;
using zivora::center::Center;
using zivora::json::Value;
using zivora::testing::FakeTable;
using zivora::testing::Reply;
using zivora::testing::TempDir;
using zivora::testing::TestSealer;
using zivora::testing::write_file;

// Expected both when no token is sent and when the output token is used for an action it does not
// cover.
constexpr const char* kNoToken =
    "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS";
// Compared as one whole string, so the order and spacing of the directives count too.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'self'";

// A program folder of the test's own with the Center's pages and one flag,
// deleted when the test program ends.
struct ProgramFolder {
  // countries.json lists br but no br.svg is written, and theme.css is left out as well: the tests
  // use both gaps to see what a missing file answers.
  ProgramFolder() {
    write_file(dir / "web/center.html", "<!doctype html><title>Centro</title>");
    write_file(dir / "web/center.js", "export {};");
    write_file(dir / "web/center.css", "body{}");
    write_file(dir / "web/countries.json", R"([{"code": "ar"}, {"code": "br"}])");
    write_file(dir / "web/flags/ar.svg", "<svg/>");
    write_file(dir / "KorvaneZivoraCenter", "");
    // Has to come after the files are written and before a Center serves its pages, which is why
    // the fixture calls program_folder() first.
    zivora::program::settle_program((dir.path() / "KorvaneZivoraCenter").string(), true);
  }
  TempDir dir;
};

// The static is built on the first call and shared by the tests of this process, so a test must
// not change the files in it.
const fs::path& program_folder() {
  static const ProgramFolder folder;
  return folder.dir.path();
}

// Gives each test a fresh Center with its own data folder and a real listener on loopback;
// requests go through HTTP, while tokens and stored data are reached directly through center_.
class FrontTest : public ::testing::Test {
 protected:
  FrontTest() {
    program_folder();
    center_ = std::make_unique<Center>(dir_ / "centro", sealer_.protector());
    // Port 0 lets the system pick a free port, so the real one is known after start() and is read
    // into port_ there. The handler keeps a reference to the Center and to this fixture, so both
    // must outlive the server.
    server_ = std::make_unique<zivora::http::Server>(
        zivora::center::listener_options(0),
        zivora::center::listener_handler(*center_, [this] { ++stops_; }));
    server_->start();
    port_ = std::to_string(server_->port());
  }
  // A request's handler may still run in the Center after its client has
  // the answer: the server, which waits for it, goes before the Center.
  ~FrontTest() override { server_.reset(); }

  // Adds no credential or marker of its own, so a test states exactly what it sends. A missing
  // body leaves request.body untouched, while an empty string assigns it. A Host given in headers
  // changes what the front sees, not where the connection goes.
  Reply call(const std::string& method, const std::string& path, zivora::http::Headers headers = {},
             const std::optional<std::string>& body = std::nullopt) {
    zivora::http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + port_ + path;
    request.headers = std::move(headers);
    if (body) request.body = *body;
    request.timeout = std::chrono::seconds(30);
    const auto response = zivora::http::fetch(request);
    return {response.status, response.headers, response.body};
  }
  // Reads pass post = false and go without the X-Zivora-Center marker, which shows that the front
  // asks for it on writes alone.
  zivora::http::Headers with(const std::string& token, bool post = true) {
    zivora::http::Headers headers{{"Authorization", "Bearer " + token}};
    if (post) headers.add("X-Zivora-Center", "1");
    return headers;
  }
  // An empty token means the control token, so use call() to send a write without a credential.
  // The token is asked of the Center on each call and so stays current.
  Reply post(const std::string& path, const Value& body, const std::string& token = {}) {
    return call("POST", path, with(token.empty() ? center_->control() : token), body.dump());
  }
  Reply get(const std::string& path, const std::string& token) {
    return call("GET", path, with(token, false));
  }

  TempDir dir_;
  TestSealer sealer_;
  std::unique_ptr<Center> center_;
  std::unique_ptr<zivora::http::Server> server_;
  std::string port_;
  // Counted from the stop callback, which can run on another thread than the test. It is declared
  // after server_ and would end before it, so the reset in the destructor also keeps a late
  // callback from touching a dead counter.
  std::atomic<int> stops_{0};
};

TEST_F(FrontTest, AnswersOnlyThisComputerByItsOwnPort) {
  // Each host misses the accepted form in one way: no port, another port, capitals, a trailing
  // dot, the IPv6 loopback, and nothing at all.
  const std::vector<std::string> hosts = {"127.0.0.1",          "127.0.0.1:1",
                                          "LOCALHOST:" + port_, "127.0.0.1.:" + port_,
                                          "[::1]:" + port_,     ""};
  for (const std::string& host : hosts) {
    // A page, a flag and an API route. No token is sent, yet /api/state answers 403 and not 401,
    // so the host is checked before the token.
    for (const char* path : {"/", "/flags/ar.svg", "/api/state"}) {
      const Reply refused = call("GET", path, {{"Host", host}});
      EXPECT_EQ(refused.status, 403) << host << path;
      EXPECT_EQ(refused.json(),
                (Value{{"error", "El centro se controla desde esta laptop"}, {"code", nullptr}}));
    }
  }
  EXPECT_EQ(call("GET", "/", {{"Host", "localhost:" + port_}}).status, 200);
}

TEST_F(FrontTest, ServesItsPagesWithTheFixedHeadersAndRefusesTheRest) {
  const Reply page = call("GET", "/");
  ASSERT_EQ(page.status, 200) << page.body;
  std::vector<std::string> names;
  for (const auto& [name, value] : page.headers) names.push_back(name);
  // Compares the full list in order, so an added, lost or moved header fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                             "Cache-Control", "Referrer-Policy",
                                             "X-Content-Type-Options", "Content-Security-Policy"}));
  EXPECT_EQ(page.headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(page.headers.value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.headers.value("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(page.body, "<!doctype html><title>Centro</title>");
  EXPECT_EQ(call("GET", "/center.js").headers.value("Content-Type"), "text/javascript");
  // The query plays no part in choosing the file.
  EXPECT_EQ(call("GET", "/center.css?v=2").headers.value("Content-Type"), "text/css");

  const Reply flag = call("GET", "/flags/ar.svg");
  EXPECT_EQ(flag.status, 200);
  EXPECT_EQ(flag.headers.value("Content-Type"), "image/svg+xml");
  // Flag names are lower case: AR is refused for its form before any file is looked for, unlike br
  // below, which has a good form but no file.
  EXPECT_EQ(call("GET", "/flags/AR.svg").error(), "Bandera no disponible");
  // A flag of an accepted form whose file is missing, a page not installed.
  EXPECT_EQ(call("GET", "/flags/br.svg").status, 503);
  const Reply missing = call("GET", "/theme.css");
  EXPECT_EQ(missing.status, 503);
  // The generic failure has no "code" member, while the refusals of the Center carry one that is
  // null.
  EXPECT_EQ(missing.body, R"({"error": "No se pudo completar la operación del centro"})");

  const std::string control = center_->control();
  // The same unknown path gives the token message without a token and 404 with one, so the token
  // is checked before the route. /api/add exists for POST, which does not make it a GET route.
  for (const char* path : {"/favicon.ico", "/countries.js", "/api/add"}) {
    EXPECT_EQ(call("GET", path).error(), kNoToken) << path;
    const Reply none = get(path, control);
    EXPECT_EQ(none.status, 404) << path;
    // Accented letters as UTF-8 bytes, counted as bytes.
    EXPECT_EQ(none.body, "{\"error\": \"Acci\xc3\xb3n no disponible\", \"code\": null}");
    EXPECT_EQ(none.headers.value("Content-Length"), std::to_string(none.body.size()));
    EXPECT_EQ(none.headers.value("Content-Type"), "application/json");
  }
  // An unsupported method gets 501 even with a good token.
  EXPECT_EQ(call("PUT", "/api/state", with(control)).status, 501);
}

TEST_F(FrontTest, ChecksTokensMarkerOriginAndBodyBeforeAnyRoute) {
  const std::string control = center_->control();
  const std::string output = center_->output();
  EXPECT_EQ(get("/api/state", output).status, 200);
  // The bare token is accepted without the Bearer word.
  EXPECT_EQ(call("GET", "/api/state", {{"Authorization", control}}).status, 200);
  // The form is strict otherwise: the scheme in lower case, a second space, a character after the
  // token and an empty header are each 401.
  for (const std::string& header :
       {"bearer " + control, "Bearer  " + control, "Bearer " + control + "é", std::string()}) {
    EXPECT_EQ(call("GET", "/api/state", {{"Authorization", header}}).status, 401) << header;
  }
  // The output token can read the state but not write, and for the configuration it gets a refusal
  // of its own.
  EXPECT_EQ(post("/api/add", Value::object(), output).error(), kNoToken);
  EXPECT_EQ(get("/api/manage", output).error(),
            "Solo el administrador local puede ver la configuración");

  const std::string self = "http://127.0.0.1:" + port_;
  // These go to /nada, which is no route, so 404 is the sign that a request passed the checks and
  // 403 that it was stopped. The marker must be exactly "1". An Origin may be absent, but if sent
  // it must match, scheme included: https on the same host and port is refused.
  const struct {
    zivora::http::Headers headers;
    int status;
  } marked[] = {
      {{{"Authorization", "Bearer " + control}}, 403},
      {{{"Authorization", "Bearer " + control}, {"X-Zivora-Center", "true"}}, 403},
      {{{"Authorization", "Bearer " + control}, {"X-Zivora-Center", "1"}, {"Origin", "null"}}, 403},
      {{{"Authorization", "Bearer " + control},
        {"X-Zivora-Center", "1"},
        {"Origin", "https://127.0.0.1:" + port_}},
       403},
      {{{"Authorization", "Bearer " + control}, {"X-Zivora-Center", "1"}, {"Origin", self}}, 404},
      {{{"Authorization", "Bearer " + control}, {"X-Zivora-Center", "1"}}, 404},
  };
  for (const auto& c : marked) {
    const Reply reply = call("POST", "/nada", c.headers, "{}");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.error(), "Origen no autorizado");
    }
  }

  // A missing and an empty body both count as length 0 and are answered like one that is too
  // large. A repeated key is invalid JSON here. The limit is 8192 bytes: "{}" plus 8191 spaces is
  // 8193 and refused, plus 8190 is exactly 8192 and read.
  const struct {
    std::optional<std::string> body;
    int status;
    std::string message;
  } bodies[] = {
      {std::nullopt, 413, "Solicitud demasiado grande"},
      {"", 413, "Solicitud demasiado grande"},
      {"[]", 422, "Solicitud inválida"},
      {"null", 422, "Solicitud inválida"},
      {"{\"a\":", 422, "Solicitud inválida"},
      {"{\"a\": 1, \"a\": 2}", 422, "Solicitud inválida"},
      {"{}" + std::string(8191, ' '), 413, "Solicitud demasiado grande"},
      {"{}" + std::string(8190, ' '), 404, "Acción no disponible"},
  };
  for (const auto& c : bodies) {
    // Before the token: no credential at all.
    const Reply reply = call("POST", "/", {}, c.body);
    // A bad body gets its own error even without a token, so the body is checked first. A good
    // one, marked 404 in the table, then fails with 401; this request has no marker either, so the
    // token is checked before the marker.
    EXPECT_EQ(reply.status, c.status == 404 ? 401 : c.status) << c.message;
    if (c.status != 404) {
      EXPECT_EQ(reply.error(), c.message);
    }
    // With token and marker in place, the good body gets as far as the route and its 404.
    EXPECT_EQ(call("POST", "/", with(control), c.body).status, c.status) << c.message;
  }
}

TEST_F(FrontTest, ReadsEveryLengthByTheOneRuleAfterTheLocalCheck) {
  // Sent as raw text, because an HTTP client would work out Content-Length by itself. What is not
  // a number is 422; a number outside 1 to 8192 is 413. The last value does not fit in 64 bits and
  // must still be read as too large, not as malformed.
  const struct {
    std::string length;
    int status;
    std::string message;
  } cases[] = {
      {"abc", 422, "Solicitud inválida"},
      {"5x", 422, "Solicitud inválida"},
      {"", 422, "Solicitud inválida"},
      {"-5", 413, "Solicitud demasiado grande"},
      {"0", 413, "Solicitud demasiado grande"},
      {"8193", 413, "Solicitud demasiado grande"},
      {"99999999999999999999", 413, "Solicitud demasiado grande"},
  };
  for (const auto& c : cases) {
    // A request this computer did not make is refused as such first.
    const Reply foreign = zivora::testing::raw_reply(
        server_->port(), "POST /api/change HTTP/1.0\r\nHost: 127.0.0.2:" + port_ +
                             "\r\nContent-Length: " + c.length + "\r\n\r\n{}");
    EXPECT_EQ(foreign.status, 403) << c.length;
    EXPECT_EQ(foreign.error(), "El centro se controla desde esta laptop") << c.length;
  }
  // "+2" is 2: the body {} is read and the route answers it.
  EXPECT_EQ(zivora::testing::raw_reply(server_->port(),
                                       "POST /nada HTTP/1.0\r\nHost: 127.0.0.1:" + port_ +
                                           "\r\nAuthorization: Bearer " + center_->control() +
                                           "\r\nX-Zivora-Center: 1\r\nContent-Length: +2"
                                           "\r\n\r\n{}")
                .error(),
            "Acción no disponible");
  // The same lengths with the right Host now get their own answers. The route exists and the body
  // is a plain {}, so the length alone causes the refusal.
  for (const auto& c : cases) {
    const Reply reply = zivora::testing::raw_reply(
        server_->port(), "POST /api/change HTTP/1.0\r\nHost: 127.0.0.1:" + port_ +
                             "\r\nAuthorization: Bearer " + center_->control() +
                             "\r\nX-Zivora-Center: 1\r\nContent-Length: " + c.length +
                             "\r\n\r\n{}");
    EXPECT_EQ(reply.status, c.status) << c.length;
    EXPECT_EQ(reply.json(), (Value{{"error", c.message}, {"code", nullptr}})) << c.length;
    // An answer given before the body is read carries the same headers in the same order as a
    // page.
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                         "Referrer-Policy", "X-Content-Type-Options", "Content-Security-Policy"}))
        << c.length;
    EXPECT_EQ(reply.headers.value("Content-Security-Policy"), kPolicy);
  }
}

TEST_F(FrontTest, ServesTheUpdateGroupToTheControlTokenAlone) {
  const std::string control = center_->control();
  const Reply status = get("/api/updates", control);
  ASSERT_EQ(status.status, 200) << status.body;
  const Value answer = status.json();
  // The position is checked as well as the value: product comes after the updater's own members.
  EXPECT_EQ(std::prev(answer.end()).key(), "product");
  EXPECT_EQ(answer.at("product"), "KorvaneZivoraCenter");
  EXPECT_EQ(answer.at("busyReason"),
            "Se instalará al salir del Centro, después de finalizar sus grabaciones.");
  // A literal, so it has to be changed together with the program's version.
  EXPECT_EQ(answer.at("version"), "0.17.6");

  const Reply output = get("/api/updates", center_->output());
  EXPECT_EQ(output.status, 403);
  EXPECT_EQ(output.json(), (Value{{"error", "La salida OBS no puede administrar actualizaciones"},
                                  {"code", nullptr}}));
  // The body is ignored for GET, which is why that case has null there.
  struct Case {
    std::string method;
    std::string path;
    Value body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/updates/check", nullptr, 404, "Operación no disponible"},
      {"POST", "/api/updates/bogus", Value::object(), 404,
       "Operación de actualización no disponible"},
      {"POST", "/api/updates", Value::object(), 404, "Operación de actualización no disponible"},
      {"POST", "/api/updates/", Value::object(), 404, "Operación de actualización no disponible"},
      // An operation is the one segment after the group, never a deeper one.
      {"POST", "/api/updates/x/cancel", Value::object(), 404,
       "Operación de actualización no disponible"},
      {"POST",
       "/api/updates/configure",
       {{"automatic", "yes"}},
       422,
       "Elige activar o desactivar las actualizaciones automáticas"},
      // An update error is no refusal of the Center: its generic answer.
      {"POST",
       "/api/updates/configure",
       {{"manifestUrl", "http://127.0.0.1:9/m.json"}},
       503,
       "No se pudo completar la operación del centro"},
      {"POST", "/api/updates/cancel", Value::object(), 409,
       "Solo puedes cancelar una instalación pendiente"},
      {"POST", "/api/updates/check", Value::object(), 409,
       "Configura el servidor y la clave pública de actualizaciones"},
  };
  // Apart from the 503, these are refusals of the Center and carry a null code; the generic answer
  // has no such member to read.
  for (const Case& c : cases) {
    const Reply reply = c.method == "GET" ? get(c.path, control) : post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    EXPECT_EQ(reply.error(), c.error) << c.path;
    if (c.status != 503) {
      EXPECT_EQ(reply.json().at("code"), nullptr) << c.path;
    }
  }
  // The output token is refused by the group itself, for a write too.
  for (const char* path : {"/api/updates/check", "/api/updates/configure", "/api/updates"}) {
    // For /api/add the output token gets the general token message; here it gets the group's own.
    // The same 403 comes back for a real operation and for the bare group, so it is decided before
    // the operation is looked at.
    const Reply write = post(path, Value::object(), center_->output());
    EXPECT_EQ(write.status, 403) << path;
    EXPECT_EQ(write.json(), (Value{{"error", "La salida OBS no puede administrar actualizaciones"},
                                   {"code", nullptr}}))
        << path;
  }
  // None of the refused configure calls, with either token, may have written settings to the
  // Center's data folder.
  EXPECT_FALSE(fs::exists(dir_ / "centro" / "center-update-config.json"));
}

TEST_F(FrontTest, LeavesOperatorsToOtherEditions) {
  // The group exists but answers a login with an explanation; reading a session is simply 404.
  EXPECT_EQ(post("/api/operator/login", Value::object()).error(),
            "Operadores no habilitados en esta edición");
  EXPECT_EQ(get("/api/operator/session", center_->control()).status, 404);
}

TEST(UpdateOwner, OnlyTheApprovedOwnerAndItsOperatorPass) {
  const Value profile = {{"ownerId", "u-1"}, {"scope", "venue-7"}};
  const Value context = {{"ownerId", "u-1"}, {"scope", "venue-7"}};
  const Value grant = {{"scope", "venue-7"}, {"subject", {{"user_id", "u-1"}}}};
  constexpr const char* kNotOwner = "La cuenta no corresponde al dueño aprobado de este Centro";
  constexpr const char* kNotHis = "Solo el dueño puede autorizar las actualizaciones del Centro";
  // An empty refusal means the owner's id is returned; otherwise the text tells which of the two
  // rules failed.
  struct Case {
    Value profile;
    Value context;
    std::optional<Value> grant;
    std::string refusal;
  };
  // The profile is first compared with the context, owner and scope both, with case counting:
  // "U-1" is not "u-1". A missing or empty ownerId in the profile never matches. A grant is
  // optional, but if given, its scope and its subject's user_id must match too, and a grant
  // without a subject is refused.
  const std::vector<Case> cases = {
      {profile, context, std::nullopt, ""},
      {profile, context, grant, ""},
      {{{"scope", "venue-7"}}, context, std::nullopt, kNotOwner},
      {{{"ownerId", ""}, {"scope", "venue-7"}}, context, grant, kNotOwner},
      {profile, {{"ownerId", "u-1"}, {"scope", "venue-8"}}, std::nullopt, kNotOwner},
      {profile, {{"ownerId", "U-1"}, {"scope", "venue-7"}}, std::nullopt, kNotOwner},
      {profile, {{"scope", "venue-7"}}, std::nullopt, kNotOwner},
      {profile, context, Value{{"scope", "venue-7"}, {"subject", {{"user_id", "u-2"}}}}, kNotHis},
      {profile, context, Value{{"scope", "venue-8"}, {"subject", {{"user_id", "u-1"}}}}, kNotHis},
      {profile, context, Value{{"scope", "venue-7"}}, kNotHis},
  };
  for (const Case& c : cases) {
    std::string refusal;
    try {
      // A refusal leaves by exception and skips this comparison. If a case that should be refused
      // returned instead, refusal would stay empty and the check after the try block would fail.
      EXPECT_EQ(zivora::center::verify_update_owner(c.profile, c.context, c.grant), "u-1");
    } catch (const zivora::center_link::CenterError& error) {
      EXPECT_EQ(error.status, 403);
      EXPECT_FALSE(error.code);
      refusal = error.message;
    }
    EXPECT_EQ(refusal, c.refusal) << c.profile << c.context;
  }
  // An owner without its scope is a damaged profile, not a refusal.
  EXPECT_THROW(zivora::center::verify_update_owner({{"ownerId", "u-1"}}, context), std::exception);
}

TEST_F(FrontTest, ShowsTheOutputOnlyItsTablesAndTheManagerItsLink) {
  FakeTable table;
  for (const char* id : {"a", "b"}) {
    // Puts the sources straight into the Center's data, without the pairing that /api/add would
    // need. The token goes through the fixture's sealer, as the Center is built with the same
    // protector.
    center_->edit([&](Value& data) {
      data["sources"].push_back({{"id", id},
                                 {"name", std::string("Mesa ") + id},
                                 {"address", table.address()},
                                 {"serverId", std::string("srv-") + id},
                                 {"tableId", id},
                                 {"expires", 4102444800},
                                 {"token", sealer_.protector()("t", false)},
                                 {"centralBinding", {{"kind", "x"}}},
                                 {"centralTLSCertificate", "PEM"}});
    });
  }
  // Table a stays stored but not selected, which is what separates the two views below.
  ASSERT_EQ(post("/api/change", {{"action", "select"}, {"selected", {"b"}}}).status, 200);

  const Reply output = get("/api/state?x=1", center_->output());
  ASSERT_EQ(output.status, 200) << output.body;
  const Value state = output.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  // The exact list, in order: a member added to the state shows up here before it reaches the
  // output page unnoticed.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "centralAccountEnabled", "authority",
                                            "showScoreboard", "theme", "layout", "selected",
                                            "sources", "states"}));
  EXPECT_EQ(output.json()["mode"], "local-pilot");
  EXPECT_EQ(output.json()["centralAccountEnabled"], false);
  EXPECT_TRUE(output.json()["authority"].is_null());
  // The output token sees the selected table alone; the control token, further down, sees both.
  ASSERT_EQ(output.json()["sources"].size(), 1u);
  const Value shown = output.json()["sources"][0];
  EXPECT_EQ(shown["id"], "b");
  for (const char* hidden : {"token", "centralBinding", "centralTLSCertificate"})
    EXPECT_FALSE(shown.contains(hidden)) << hidden;
  // The stored source has no preparation, so the state supplies an empty object for it.
  EXPECT_EQ(shown["preparation"], Value::object());
  EXPECT_EQ(get("/api/state", center_->control()).json()["sources"].size(), 2u);

  const Reply manage =
      call("GET", "/api/manage",
           {{"Host", "localhost:" + port_}, {"Authorization", "Bearer " + center_->control()}});
  EXPECT_EQ(manage.json()["outputUrl"],
            "http://localhost:" + port_ + "/output#" + center_->output());
  // Copied before the revocation, since output() gives the new token afterwards. The old one must
  // stop working at once and the new one must work without a restart.
  const std::string old_output = center_->output();
  EXPECT_EQ(post("/api/change", {{"action", "revoke-output"}}).status, 200);
  EXPECT_EQ(get("/api/state", old_output).error(), kNoToken);
  EXPECT_EQ(get("/api/state", center_->output()).status, 200);
}

TEST_F(FrontTest, RefusesAdditionsItCannotMakeBeforeCallingTheTable) {
  FakeTable table;
  // The table says it is in central mode and names no way to authorise the Center, which leads to
  // the 409 of the last case.
  table.answer("info", 200, {{"serverId", "srv-1"}, {"broadcastMode", "central"}});
  const std::string base = "127.0.0.1:" + std::to_string(table.port());
  // The address is judged before the name: the second case has both wrong and gets the address
  // message. A host name is no local IP. Blank names and one of 61 characters are refused. The
  // last case passes these checks and is the first to need the table.
  const struct {
    Value body;
    int status;
    std::string message;
  } refused[] = {
      {{{"name", "Mesa"}}, 422, "Escribe la dirección IP de la mesa"},
      {{{"address", "mesa-1.local"}, {"name", " "}},
       422,
       "Utiliza la IP local y el puerto de la mesa"},
      {{{"address", base}, {"name", "   "}}, 422, "Escribe un nombre para identificar la mesa"},
      {{{"address", base}, {"name", std::string(61, 'x')}},
       422,
       "Escribe un nombre para identificar la mesa"},
      {{{"address", base}, {"name", "Mesa"}, {"code", "1"}},
       409,
       "Actualiza Z9Q en esa mesa para autorizar el centro"},
  };
  for (const auto& c : refused) {
    const Reply reply = post("/api/add", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.error(), c.message) << c.body;
  }
  // Five additions were tried and the table heard from one of them, so the first four were refused
  // without a call.
  EXPECT_EQ(table.routes(), (std::vector<std::string>{"GET info"}));

  // Fills the list with ten bare sources, numbered 0 to 9. The next address and name are good, so
  // the limit is what refuses them, and the count of calls stays at 1.
  center_->edit([&](Value& data) {
    for (int i = 0; i < 10; ++i) data["sources"].push_back({{"serverId", i}});
  });
  EXPECT_EQ(post("/api/add", {{"address", base}, {"name", "Mesa"}}).error(),
            "El centro admite hasta diez mesas; comienza probando dos");
  EXPECT_EQ(table.routes().size(), 1u);
}

TEST_F(FrontTest, QuitAnswersFirstThenStopsTheListener) {
  const Reply quit = post("/api/quit", Value::object());
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, R"({"stopping": true})");
  // Checked without waiting: the request must already be recorded when the answer arrives.
  EXPECT_TRUE(center_->update_exit_requested);
  // The listener stops once the answer is out.
  EXPECT_TRUE(zivora::testing::eventually([&] { return stops_ != 0; }));
  // The wait above ends at the first stop; this checks that it was not called twice.
  EXPECT_EQ(stops_, 1);
}

TEST(OperatorToken, ReadsOnlyTheOperatorsCookie) {
  using zivora::center::operator_token;
  // The cookie is found between others and its surrounding quotes are removed.
  EXPECT_EQ(operator_token("a=1; zivora_operator_0a1b=\"sesion\"; b=2", "zivora_operator_0a1b"),
            "sesion");
  // An absent cookie, an empty header and a name without "=" all give an empty string, so a caller
  // cannot tell them apart.
  EXPECT_EQ(operator_token("a=1; b=2", "zivora_operator_0a1b"), "");
  EXPECT_EQ(operator_token("", "zivora_operator_0a1b"), "");
  EXPECT_EQ(operator_token("zivora_operator_0a1b", "zivora_operator_0a1b"), "");
}

// Discovery broadcasts on the LAN, so it runs in a network of its own.
TEST(FrontDiscoveryTest, ListsTheTablesThatAnswerOnThisNetwork) {
  // Static, so the lambdas below can use it without capturing it.
  static constexpr const char* kServerId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // There is no fixture here to set up the program folder, so the test does it itself.
  program_folder();
  // The lambda reports by its return value alone: 0 for the expected answer, 1 for another one,
  // and kNoPrivateNetwork when the network cannot be had, which becomes a skip.
  const int status = zivora::testing::in_private_network([] {
    // A new network namespace starts with its loopback interface down, and without it neither the
    // server nor the responder could be reached. If ip fails, the test is skipped, not failed.
    if (zivora::platform::run({"ip", "link", "set", "lo", "up"}, std::chrono::seconds(10))
            .exit_code != 0)
      return zivora::testing::kNoPrivateNetwork;
    TempDir dir;
    TestSealer sealer;
    // Declared before the server and so destroyed after it, the same order that the fixture's
    // destructor keeps.
    Center center(dir / "centro", sealer.protector());
    zivora::http::Server server(zivora::center::listener_options(0),
                                zivora::center::listener_handler(center, [] {}));
    server.start();
    // Plays a table on the discovery port. It must be up before the request is sent, because the
    // Center asks the network while it handles it.
    zivora::lan_discovery::Responder responder(
        [] {
          return Value{
              {"product", "KorvaneZivoraZ9Q"}, {"protocolVersion", 1}, {"serverId", kServerId},
              {"tableId", "mesa-01"},          {"version", "1.0"},     {"port", 8765}};
        },
        zivora::lan_discovery::PORT, "127.0.0.1");
    zivora::http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/discover";
    request.headers = {{"Authorization", "Bearer " + center.control()}, {"X-Zivora-Center", "1"}};
    request.body = "{}";
    request.timeout = std::chrono::seconds(30);
    const auto answer = zivora::http::fetch(request);
    const Value expected = Value::array({{{"serverId", kServerId},
                                          {"tableId", "mesa-01"},
                                          {"version", "1.0"},
                                          {"url", "http://127.0.0.1:8765"}}});
    if (answer.status == 200 && Value::parse(answer.body) == expected) return 0;
    // The caller sees just the number 1, so the answer itself is printed here.
    std::cerr << answer.status << " " << answer.body << std::endl;
    return 1;
  });
  if (status == zivora::testing::kNoPrivateNetwork) GTEST_SKIP() << "no private network here";
  EXPECT_EQ(status, 0);
}

}  // namespace
