// The broadcast laptop's enrolment on the real replay service: install codes
// from the administration, pairing with the code, the laptop's cookie and
// downloads, the grant list and revocation through a stand-in table server.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "common/clock.h"
#include "common/sqlite.h"
#include "platform/errors.h"
#include "replay/replay_fixture.h"
#include "services/replay/obs/installation.h"
#include "support/json_keys.h"

namespace zivora::testing {
namespace {

// Gives an empty text when the answer has no `error` member, so a comparison with the expected
// message fails plainly. The body has to be a JSON object.
std::string error_text(const http::ClientResponse& answer) {
  return json::parse_strict(answer.body).value("error", "");
}

// Splits at each newline and leaves the newline out. A last line without one gets a visible mark,
// so "a\nb\n" gives "a" and "b", while "a\nb" ends in a line that matches no expected text. An
// empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  if (at != text.size()) lines.push_back(text.substr(at) + "<sin fin de línea>");
  return lines;
}

// The tests share one path: serve() starts the service, new_code() asks for a code as the
// administrator, pair() spends it, and laptop_get() uses the cookie that came back. The service
// and the tests work on the same config and the same database file, so a test can change either
// and see the effect in the next request.
class InstallRoutesTest : public ReplayTest {
 protected:
  InstallRoutesTest() { config["tableId"] = "mesa-01"; }

  // The replay service, with its own port as `replayPort`, so that the
  // links it hands out lead back to it.
  void serve() {
    // The port is known once the server runs, so it goes into the config afterwards. That is in
    // time, because the service works out its links from the config when it needs them.
    start();
    config["replayPort"] = server->port();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }

  // Both headers are needed: without the bearer token the service answers 401, and with the token
  // but without the marker 403.
  http::Headers admin_headers() {
    return {{"Authorization", "Bearer " + config["apiToken"].get<std::string>()},
            {"X-Rur-Install", "1"},
            {"Content-Type", "application/json"}};
  }

  // The body is plain text and not a JSON value, so that tests can send bodies that do not parse.
  http::ClientResponse admin_post(const std::string& path, const std::string& body) {
    return call("POST", path, {}, body, admin_headers());
  }

  // The default is an empty object and not an empty body, which the service refuses with 413. The
  // status is checked with EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  json::Value new_code(const json::Value& body = json::Value::object()) {
    const auto answer = admin_post("/api/install-admin/codes", json::answer_text(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse_strict(answer.body);
  }

  // Carries no bearer token, since the code itself proves the right to pair, but the marker header
  // is still required.
  http::ClientResponse pair(const json::Value& body) {
    return call("POST", "/api/install/pair", {}, json::answer_text(body),
                {{"X-Rur-Install", "1"}, {"Content-Type", "application/json"}});
  }

  // Pairs with a fresh code; the laptop's cookie ("rur_install=<token>").
  std::string paired_cookie(const std::string& name = "Laptop") {
    const auto answer = pair({{"code", new_code()["code"]}, {"name", name}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    const std::string set = answer.headers.value("Set-Cookie");
    // Keeps the name and value and drops the attributes: "rur_install=abc; HttpOnly; Path=/"
    // becomes "rur_install=abc", which is what a browser would send back.
    return set.substr(0, set.find(';'));
  }

  http::ClientResponse laptop_get(const std::string& path, const std::string& cookie) {
    return call("GET", path, {}, {}, {{"Cookie", cookie}});
  }

  // The table server revokes what `broadcast_grants` holds, as it does.
  void table_server_revokes() {
    on_table_request([this](http::Request& request, http::Response& response) {
      static const std::regex revoke(R"(/api/v1/broadcast-grants/([^/]*)/revoke)");
      std::smatch match;
      // Kept in a variable because the match holds positions inside this string, and match[1] is
      // read further down.
      const std::string path = request.path();
      // The token is checked as well, so a service that failed to pass it on would get a 404 and
      // the revocation would fail.
      if (request.method() != "POST" || !std::regex_match(path, match, revoke) ||
          request.header("Authorization") != "Bearer " + config["apiToken"].get<std::string>()) {
        send_json(response, 404, {{"error", "Ruta no encontrada"}});
        return;
      }
      // Writes to the database file that the service reads, so the next request of the laptop sees
      // the change. SQLite counts the rows that match even if their value stays the same, so
      // revoking a grant twice succeeds both times and 0 means that the id is unknown.
      const auto changed =
          sqlite::Connection::open(data / "zud.avorir")
              .execute("UPDATE broadcast_grants SET revoked=1 WHERE id=?", match[1].str());
      if (changed == 0) {
        send_json(response, 404, {{"error", "Acceso no encontrado"}});
        return;
      }
      send_json(response, 200, {{"revoked", true}});
    });
  }

  // Without a final slash. Empty until serve() has run.
  std::string base;
};

TEST_F(InstallRoutesTest, TheAdministratorIssuesACodeForThisTable) {
  serve();
  const double before = unix_now();
  const json::Value code = new_code();
  EXPECT_EQ(key_order(code),
            (std::vector<std::string>{"id", "code", "expires", "tableId", "hours", "installUrl"}));
  EXPECT_TRUE(std::regex_match(code["code"].get<std::string>(), std::regex("[0-9]{8}")));
  // A code lives for 300 s. The 5 s allow for the time between reading the clock and handling the
  // request.
  EXPECT_NEAR(code["expires"].get<double>(), before + 300, 5);
  EXPECT_EQ(code["tableId"], "mesa-01");
  // The default when the request names no hours. It is the life of the later grant, not of the
  // code.
  EXPECT_EQ(code["hours"], 24);
  EXPECT_EQ(code["installUrl"], base + "/instalar");
  // Hours may have a fraction, and 1.5 comes back as it was given, not rounded.
  EXPECT_EQ(new_code({{"name", "Cabina"}, {"hours", 1.5}})["hours"], 1.5);
}

// Rows that break several rules show which check comes first. An unknown path without a credential
// gets 401, so the credential is checked before the path. The request for mesa-02 also has an
// empty name and 0 hours but gets the 404 for the table, so the table is checked before both.
TEST_F(InstallRoutesTest, CodeRequestsAreRefusedInOrder) {
  serve();
  const std::string token = config["apiToken"].get<std::string>();
  // Bodies are kept as raw text, since a name given twice, a lone brace, NaN or 1e400 could not be
  // written as a JSON value in the test.
  const struct {
    const char* name;
    std::string method;
    std::string path;
    http::Headers headers;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"no credential",
       "POST",
       "/api/install-admin/codes",
       {{"X-Rur-Install", "1"}},
       "{}",
       401,
       "Acceso administrativo requerido"},
      {"no marker",
       "POST",
       "/api/install-admin/codes",
       {{"Authorization", "Bearer " + token}},
       "{}",
       403,
       "Origen no autorizado"},
      {"empty body", "POST", "/api/install-admin/codes", admin_headers(), "", 413,
       "Solicitud inválida"},
      {"pairing with an empty body",
       "POST",
       "/api/install/pair",
       {{"X-Rur-Install", "1"}},
       "",
       413,
       "Solicitud inválida"},
      {"name given twice", "POST", "/api/install-admin/codes", admin_headers(),
       R"({"name": "Cabina", "name": "Otra"})", 422, "Solicitud inválida"},
      {"array", "POST", "/api/install-admin/codes", admin_headers(), "[]", 422,
       "Solicitud inválida"},
      {"not JSON", "POST", "/api/install-admin/codes", admin_headers(), "{", 422,
       "Solicitud inválida"},
      {"GET codes", "GET", "/api/install-admin/codes", admin_headers(), "", 404,
       "Acción no disponible"},
      {"POST grants", "POST", "/api/install-admin/grants", admin_headers(), "{}", 404,
       "Acción no disponible"},
      {"grants with a trailing slash", "GET", "/api/install-admin/grants/", admin_headers(), "",
       404, "Acción no disponible"},
      {"GET connect", "GET", "/api/install-admin/connect", admin_headers(), "", 404,
       "Acción no disponible"},
      {"unknown path without credential",
       "GET",
       "/api/install-admin/x",
       {},
       "",
       401,
       "Acceso administrativo requerido"},
      {"another table", "POST", "/api/install-admin/codes", admin_headers(),
       R"({"tableId": "mesa-02", "name": "", "hours": 0})", 404, "Mesa no configurada"},
      {"name of tabs", "POST", "/api/install-admin/codes", admin_headers(),
       R"({"name": "Cabina\t"})", 422, "Nombre de hasta 80 caracteres requerido"},
      {"name of 81", "POST", "/api/install-admin/codes", admin_headers(),
       R"({"name": ")" + std::string(81, 'a') + "\"}", 422,
       "Nombre de hasta 80 caracteres requerido"},
      {"hours as text", "POST", "/api/install-admin/codes", admin_headers(), R"({"hours": "24"})",
       422, "Vigencia entre 1 y 720 horas"},
      {"hours true", "POST", "/api/install-admin/codes", admin_headers(), R"({"hours": true})", 422,
       "Vigencia entre 1 y 720 horas"},
      {"half an hour", "POST", "/api/install-admin/codes", admin_headers(), R"({"hours": 0.5})",
       422, "Vigencia entre 1 y 720 horas"},
      {"past 720", "POST", "/api/install-admin/codes", admin_headers(), R"({"hours": 720.5})", 422,
       "Vigencia entre 1 y 720 horas"},
      // Numbers beyond what a double or 64 bits hold are still numbers, out
      // of the route's range.
      {"hours of 24 digits", "POST", "/api/install-admin/codes", admin_headers(),
       R"({"hours": 100000000000000000000000})", 422, "Vigencia entre 1 y 720 horas"},
      {"hours past a double", "POST", "/api/install-admin/codes", admin_headers(),
       R"({"hours": 1e400})", 422, "Vigencia entre 1 y 720 horas"},
      {"hours NaN", "POST", "/api/install-admin/codes", admin_headers(), R"({"hours": NaN})", 422,
       "Vigencia entre 1 y 720 horas"},
      {"hours minus infinity", "POST", "/api/install-admin/codes", admin_headers(),
       R"({"hours": -Infinity})", 422, "Vigencia entre 1 y 720 horas"},
  };
  for (const auto& test : cases) {
    const auto answer = call(test.method, test.path, {}, test.body, test.headers);
    EXPECT_EQ(answer.status, test.status) << test.name << ": " << answer.body;
    // Many rows share the status 422, so the message is what shows which rule refused the request.
    EXPECT_EQ(error_text(answer), test.message) << test.name;
  }
  // No request above succeeds, so a single stored row would mean that a code was written before
  // the checks were through.
  const auto stored = sqlite::Connection::open(data / "zud.avorir")
                          .query_one("SELECT COUNT(*) FROM obs_install_codes")
                          ->get<std::int64_t>(0);
  EXPECT_EQ(stored, 0);
}

TEST_F(InstallRoutesTest, ALaptopPairsOnceWithItsCodeAndKeepsItsCookie) {
  serve();
  std::string code = new_code({{"hours", 1}})["code"].get<std::string>();
  // Typed as people copy it, 12345678 as "1234 5678", and with blanks around the name. The code
  // has to match all the same, and the name is stored trimmed.
  const json::Value body = {{"code", code.substr(0, 4) + " " + code.substr(4)},
                            {"name", " Laptop Ñandú "}};
  const auto answer = pair(body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value laptop = json::parse_strict(answer.body);
  EXPECT_EQ(key_order(laptop), (std::vector<std::string>{"id", "name", "tableId", "expires",
                                                         "controlUrl", "outputUrl"}));
  EXPECT_EQ(laptop["name"], "Laptop Ñandú");
  EXPECT_EQ(laptop["tableId"], "mesa-01");
  // The hours asked for with the code start to run at the pairing: 1 hour gives 3600 s from now,
  // whatever is left of the code's own 300 s.
  EXPECT_NEAR(laptop["expires"].get<double>(), unix_now() + 3600, 5);
  const std::string url = laptop["controlUrl"].get<std::string>();
  // An ASSERT, because the token is cut out by position below and a different start would yield
  // nonsense.
  ASSERT_TRUE(url.starts_with(base + "/#")) << url;
  // Skips the base and the two characters "/#". The token sits in the fragment, the part of a link
  // that browsers do not send to the server.
  const std::string token = url.substr(base.size() + 2);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(laptop["outputUrl"], base + "/salida#" + token);

  const std::string set = answer.headers.value("Set-Cookie");
  std::smatch match;
  // The whole header has to match, so the attributes and their order are checked too. The groups
  // give the token and the cookie's lifetime.
  ASSERT_TRUE(std::regex_match(
      set, match,
      std::regex("rur_install=([A-Za-z0-9_-]{43}); HttpOnly; SameSite=Strict; Path=/; "
                 "Max-Age=([0-9]+)")))
      << set;
  EXPECT_EQ(match[1].str(), token);
  // A little of the hour has passed when the cookie is written, so 3600 itself is not accepted;
  // 3597 leaves room for a slow run.
  EXPECT_GE(std::stoi(match[2].str()), 3597);
  EXPECT_LE(std::stoi(match[2].str()), 3599);
  EXPECT_EQ(grant_of(token).name, "Laptop Ñandú");

  // The same body a second time fails because the code is spent. The message does not say whether
  // a code was wrong, used or expired.
  const auto again = pair(body);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(error_text(again), "Código inválido, utilizado o vencido");

  // The service has to find its cookie behind another one and to ignore the query.
  const auto me = laptop_get("/api/install/me?x=1", "otra=1; rur_install=" + token);
  ASSERT_EQ(me.status, 200) << me.body;
  // The laptop can fetch the same details again, links included, with nothing but its cookie.
  EXPECT_EQ(json::parse_strict(me.body), laptop);
}

TEST_F(InstallRoutesTest, TheLaptopRoutesNeedTheCookieAndAGet) {
  serve();
  const std::string cookie = paired_cookie();
  // The rows show the order of the checks. A POST without a cookie gets 403 and not 401, so the
  // method comes first. A GET of an unknown path gets 401 without the cookie and 404 with it, so
  // the cookie comes before the path. A token of the wrong length is treated as missing, while an
  // unknown one of 43 characters counts as expired or revoked.
  const struct {
    std::string method;
    std::string path;
    std::string cookie;
    int status;
    const char* message;
  } cases[] = {
      {"GET", "/api/install/me", "", 401, "Acceso de transmisión requerido"},
      {"GET", "/instalar/coleccion.json", "rur_install=corto", 401,
       "Acceso de transmisión requerido"},
      {"GET", "/instalar/instrucciones.txt", "rur_install=" + std::string(43, 'A'), 401,
       "Acceso vencido o revocado"},
      {"POST", "/api/install/me", "", 403, "Acción no permitida"},
      {"POST", "/api/install/me", cookie, 403, "Acción no permitida"},
      {"GET", "/api/install/pair", cookie, 404, "Archivo no disponible"},
      {"GET", "/api/install/otra", cookie, 404, "Archivo no disponible"},
      {"GET", "/api/install/pair", "", 401, "Acceso de transmisión requerido"},
  };
  for (const auto& test : cases) {
    // The marker and a body that is not empty are sent with the POST rows, so that neither of them
    // can be the reason for the refusal.
    const auto answer = call(test.method, test.path, {}, test.method == "POST" ? "{}" : "",
                             {{"Cookie", test.cookie}, {"X-Rur-Install", "1"}});
    EXPECT_EQ(answer.status, test.status) << test.method << " " << test.path;
    EXPECT_EQ(error_text(answer), test.message) << test.method << " " << test.path;
  }
}

TEST_F(InstallRoutesTest, TheCollectionShowsTheOutputPageAndOnlyItsIdentifiersChange) {
  serve();
  const std::string cookie = paired_cookie();
  const auto first = laptop_get("/instalar/coleccion.json", cookie);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.headers.value("Content-Disposition"),
            "attachment; filename=\"Korvane-Zivora-Z9Q-OBS.json\"");
  EXPECT_EQ(first.headers.value("Cache-Control"), "no-store");
  const json::Value document = json::parse_strict(first.body);
  const json::Value laptop = json::parse_strict(laptop_get("/api/install/me", cookie).body);
  // The two references point into `document`, which therefore has to stay unchanged until the
  // comparison at the end.
  const json::Value& source = document["sources"][0];
  const json::Value& scene = document["sources"][1];
  EXPECT_EQ(source["settings"]["url"], laptop["outputUrl"]);
  // The scene shows the page by its uuid. If the two differed, the scene would refer to a source
  // that is not in the collection.
  EXPECT_EQ(scene["settings"]["items"][0]["source_uuid"], source["uuid"]);
  // This uuid is fixed, unlike those of the source and the scene, which are new in each download.
  EXPECT_EQ(scene["canvas_uuid"], "6c69626f-6273-4c00-9d88-c5136d61696e");
  // Written as a person reads it, with the accented scene name as it is.
  EXPECT_NE(first.body.find("\n  \"sources\": [\n    {\n      \"prev_ver\": 537001986,"),
            std::string::npos);
  EXPECT_NE(first.body.find("\"Zivora Z9Q - Vivo y repetición\""), std::string::npos);

  const auto second = laptop_get("/instalar/coleccion.json", cookie);
  json::Value other = json::parse_strict(second.body);
  EXPECT_NE(other["sources"][0]["uuid"], source["uuid"]);
  EXPECT_NE(other["sources"][1]["uuid"], scene["uuid"]);
  // Puts the first download's identifiers into the second. The source's uuid stands in two places,
  // its own entry and the scene's item, so there are three assignments for two identifiers.
  other["sources"][0]["uuid"] = source["uuid"];
  other["sources"][1]["uuid"] = scene["uuid"];
  other["sources"][1]["settings"]["items"][0]["source_uuid"] = source["uuid"];
  // Equal texts mean that nothing else differs between the downloads, the order of the members
  // included.
  EXPECT_EQ(json::answer_text(other), json::answer_text(document));
}

TEST_F(InstallRoutesTest, TheInstructionsNameTheLaptopAndCarryBothLinks) {
  serve();
  const std::string cookie = paired_cookie("Laptop Ñandú");
  const auto answer = laptop_get("/instalar/instrucciones.txt", cookie);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.headers.value("Content-Disposition"),
            "attachment; filename=\"Instrucciones-Korvane-Zivora-Z9Q-OBS.txt\"");
  const auto lines = lines_of(answer.body);
  // An ASSERT, because fixed line numbers up to 12 are read below.
  ASSERT_EQ(lines.size(), 20u) << answer.body;
  const json::Value laptop = json::parse_strict(laptop_get("/api/install/me", cookie).body);
  EXPECT_EQ(lines[0], "KORVANE ZIVORA Z9Q · INSTALACIÓN OBS");
  EXPECT_EQ(lines[1], "Laptop: Laptop Ñandú · Mesa autorizada: mesa-01");
  EXPECT_EQ(lines[2], "");
  // The two checks cover the start and the end of the line and leave the address between them
  // open.
  EXPECT_TRUE(lines[4].starts_with("2. Si falta OBS, descárgalo de https://")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(" e instálalo.")) << lines[4];
  // The links are compared with those from /api/install/me for the same cookie, so both routes
  // have to hand out the same token.
  EXPECT_EQ(lines[8], laptop["controlUrl"]);
  EXPECT_EQ(lines[12], laptop["outputUrl"]);
}

TEST_F(InstallRoutesTest, TheAdministrationListsEveryGrantAndRevokesThroughTheTable) {
  serve();
  table_server_revokes();
  // The list also has to show grants that are no longer valid: this one comes second, after the
  // newer laptop, with revoked at 1.
  const std::string older = add_grant("mesa-01", -60, true);
  const std::string cookie = paired_cookie();
  const auto listed = call("GET", "/api/install-admin/grants", {}, {}, admin_headers());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Value grants = json::parse_strict(listed.body);
  ASSERT_EQ(grants.size(), 2u);
  // The order is fixed, and the grant's token is not among the members.
  EXPECT_EQ(key_order(grants[0]),
            (std::vector<std::string>{"id", "name", "table_id", "created", "expires", "revoked"}));
  EXPECT_EQ(grants[0]["name"], "Laptop");
  EXPECT_EQ(grants[1]["revoked"], 1);

  const std::string id = grants[0]["id"].get<std::string>();
  // The second round uses a final slash and also revokes a grant that is already revoked. Both
  // have to succeed with the same body.
  for (const std::string suffix : {"/revoke", "/revoke/"}) {
    const auto revoked = admin_post("/api/install-admin/grants/" + id + suffix, "{}");
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(revoked.body, R"({"revoked": true})");
  }
  // The cookie has not changed, so the refusal shows that the grant is looked up again at each
  // request.
  for (const char* path : {"/api/install/me", "/instalar/coleccion.json"}) {
    const auto refused = laptop_get(path, cookie);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(error_text(refused), "Acceso vencido o revocado") << path;
  }
  // The table server answers 404 for an unknown id. The administration gets a 503 with a general
  // message in its place.
  const auto unknown = admin_post("/api/install-admin/grants/no-existe/revoke", "{}");
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(error_text(unknown), "No se pudo consultar el RUR");
}

// Seven pairings come from one address here, five through the lambda and two at the end, and ten
// are allowed in ten minutes. There is room for three more before the limit would answer in place
// of the check under test.
TEST_F(InstallRoutesTest, CodesAreMatchedAsTypedWithoutSpacesAndHyphens) {
  serve();
  // Gets a new code for each call and hands it to `typed`, which returns the JSON value to send.
  // This way a test can send text or a number.
  const auto pairs_with = [this](const std::function<json::Value(const std::string&)>& typed) {
    std::string code;
    // Codes that begin with 0 are passed over, because a number loses the zero: 01234567 would be
    // sent as 1234567 and could not match.
    do code = new_code()["code"].get<std::string>();
    while (code[0] == '0');
    return pair({{"code", typed(code)}}).status;
  };
  EXPECT_EQ(
      pairs_with([](const std::string& c) { return " " + c.substr(0, 4) + "-" + c.substr(4); }),
      200);
  // The code as a JSON number is accepted like its text.
  EXPECT_EQ(pairs_with([](const std::string& c) { return json::Value(std::stoll(c)); }), 200);
  // A tab is not removed as a blank is, so the code no longer matches.
  EXPECT_EQ(pairs_with([](const std::string& c) { return c.substr(0, 4) + "\t" + c.substr(4); }),
            401);
  // This is an en dash, which is not dropped as the plain hyphen is.
  EXPECT_EQ(pairs_with([](const std::string& c) { return c.substr(0, 4) + "–" + c.substr(4); }),
            401);
  // A number such as 12345678.5 must not be cut down to the valid code.
  EXPECT_EQ(pairs_with([](const std::string& c) { return json::Value(std::stod(c) + 0.5); }), 401);

  // A code lapses at its expiry, and the laptop's default name is taken.
  const std::string code = new_code()["code"].get<std::string>();
  // Sets the expiry to this moment, which has passed when the code is used. No wait of 300 s is
  // needed, and the codes issued later get a new expiry.
  sqlite::Connection::open(data / "zud.avorir")
      .execute("UPDATE obs_install_codes SET expires=?", unix_now());
  EXPECT_EQ(pair({{"code", code}}).status, 401);
  const std::string fresh = new_code()["code"].get<std::string>();
  const auto named = pair({{"code", fresh}});
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(json::parse_strict(named.body)["name"], "Laptop OBS");
}

TEST_F(InstallRoutesTest, TenAttemptsPerAddressInTenMinutes) {
  serve();
  // Called directly and not over HTTP, so that the test can choose the address of the caller.
  obs::Installation& installation = *replay->installation;
  // A refused name counts no attempt.
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(installation.pair({{"code", "1"}, {"name", "\t"}}, "10.0.0.1"),
                 replay::ReplayError);
  // Nine wrong attempts. No code has been issued yet, so this one cannot match by chance.
  for (int i = 0; i < 9; ++i) {
    try {
      installation.pair({{"code", "00000000"}}, "10.0.0.1");
      ADD_FAILURE() << "a wrong code paired";
    } catch (const replay::ReplayError& error) {
      EXPECT_EQ(error.status, 401);
    }
  }
  const std::string code = new_code()["code"].get<std::string>();
  // The tenth attempt is still heard. A successful pairing counts as well, which is why the next
  // one is over the limit.
  EXPECT_EQ(installation.pair({{"code", code}}, "10.0.0.1").second.table_id, "mesa-01");
  // A valid code, so the refusal that follows can come from the count alone.
  const std::string next = new_code()["code"].get<std::string>();
  try {
    installation.pair({{"code", next}}, "10.0.0.1");
    ADD_FAILURE() << "the eleventh attempt was taken";
  } catch (const replay::ReplayError& error) {
    EXPECT_EQ(error.status, 429);
    EXPECT_EQ(error.message, "Demasiados intentos. Espera diez minutos");
  }
  // Another address is not held back, and the code is still unspent.
  EXPECT_NO_THROW(installation.pair({{"code", next}}, "10.0.0.2"));

  // Once the oldest attempt is more than 600 s old, the address is heard again.
  sqlite::Connection::open(data / "zud.avorir")
      .execute(
          "UPDATE obs_install_attempts SET at=at-601 WHERE rowid=(SELECT MIN(rowid) FROM "
          "obs_install_attempts WHERE actor='10.0.0.1')");
  // Of the ten counted attempts nine are still within the time, so one more fits. This works only
  // if the refused eleventh was not counted itself; otherwise the address would still be at ten.
  const std::string last = new_code()["code"].get<std::string>();
  EXPECT_NO_THROW(installation.pair({{"code", last}}, "10.0.0.1"));
}

TEST_F(InstallRoutesTest, TheBaseIsTheReplayPortOnTheLanOrigin) {
  // start() and not serve(), so that no replayPort is set and the default 8766 can be seen.
  start();
  // The public address wins over lanHost, but its port gives way to the replay port: 8765 becomes
  // 8766. In the last row the scheme and host turn to lower case, user, path and query are
  // dropped, the brackets of the IPv6 address stay, and 443 becomes the configured 9000.
  const struct {
    json::Value settings;
    const char* base;
  } cases[] = {
      {json::Value::object(), "http://127.0.0.1:8766"},
      {{{"lanHost", "192.168.1.20"}}, "http://192.168.1.20:8766"},
      {{{"publicBaseUrl", "http://192.168.1.20:8765"}, {"lanHost", "10.0.0.9"}},
       "http://192.168.1.20:8766"},
      {{{"publicBaseUrl", "HTTPS://user@[FE80::1]:443/mesa?x"}, {"replayPort", 9000}},
       "https://[fe80::1]:9000"},
  };
  for (const auto& test : cases) {
    // Clears what the row before has set, so that each row starts from the defaults.
    for (const char* key : {"publicBaseUrl", "lanHost", "replayPort"}) config.erase(key);
    config.update(test.settings);
    // The base is worked out from the config at each call, so the changes take effect without a
    // restart.
    EXPECT_EQ(replay->installation->base(), test.base) << test.settings.dump();
  }
  // An address without a scheme is refused and does not fall back to the default base.
  config["publicBaseUrl"] = "192.168.1.20";
  EXPECT_THROW(replay->installation->base(), InvalidValue);
}

}  // namespace
}  // namespace zivora::testing
