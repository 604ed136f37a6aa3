// A broadcast laptop and a venue Center enrolling with a real table server
// of this build and the replay service it starts: install codes from the
// replay service and from the local panel, the laptop's pairing, cookie and
// downloads, revocation from the local panel, and a Center pairing with the
// same kind of code and reading the table's replay state, frame and clips.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "e2e/table_process.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::Reply;
using zivora::testing::TableProcess;
using namespace std::chrono_literals;

// Gives the member names in the order the parsed object yields them, so comparing with a literal
// vector pins the order of the keys as well as the set: one key added, dropped or moved fails the
// test.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Holds one table process for one test, as gtest builds a fixture object anew for each. The exact
// counts of codes and grants below rely on that: the rows counted are those the same test caused.
// The helpers differ in who is speaking: panel() as the local administrator, center() as a remote
// Center with its own token.
class ObsEnrolmentE2E : public ::testing::Test {
 protected:
  // The local panel's route with the administrator credential.
  Reply panel(const std::string& route, const Value& body) const {
    return table_.admin("POST", "/api/v1/desktop/" + route, body);
  }
  // An empty token leaves the Authorization header out, which is how a Center has to pair before
  // it owns one. The X-Zivora-Center header and the body go with a POST alone: a body handed in
  // with another method is dropped, and a POST without one sends an empty object.
  Reply center(const std::string& method, const std::string& route, const std::string& token,
               const Value& body = Value::object()) const {
    zivora::http::Headers headers;
    if (!token.empty()) headers.add("Authorization", "Bearer " + token);
    if (method == "POST") headers.add("X-Zivora-Center", "1");
    return table_.table(method, "/api/v1/obs-local/" + route, std::move(headers),
                        method == "POST" ? body.dump() : "");
  }
  zivora::sqlite::Connection database() const { return table_.database(); }

  TableProcess table_;
  // Has to stay declared after table_: members are initialised in declaration order, and this one
  // asks the table for its value.
  const std::string replay_base_ = table_.replay_base();
};

TEST_F(ObsEnrolmentE2E, ALaptopEnrolsTakesItsFilesAndIsRevokedFromThePanel) {
  const zivora::http::Headers admin{
      {"Authorization", std::string("Bearer ") + TableProcess::kToken},
      {"X-Rur-Install", "1"},
      {"Content-Type", "application/json"}};
  // Taken before the request, so the issue time can lie slightly after it. A code issued 0.4 s
  // later with 300 s to live expires at asked + 300.4, well inside the tolerance of 5.
  const double asked = zivora::unix_now();
  const Reply issued = table_.replay("POST", "/api/install-admin/codes", admin, "{}");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const Value code = issued.json();
  EXPECT_TRUE(std::regex_match(code.at("code").get<std::string>(), std::regex("[0-9]{8}")));
  EXPECT_NEAR(code.at("expires").get<double>(), asked + 300, 5);
  EXPECT_EQ(code.at("tableId"), "mesa-01");
  EXPECT_EQ(code.at("hours"), 24);
  EXPECT_EQ(code.at("installUrl"), replay_base_ + "/instalar");
  // The right credential without the X-Rur-Install header is turned away, so the header is
  // demanded on top of the token. The request after it carries neither and gets 401.
  EXPECT_EQ(table_
                .replay("POST", "/api/install-admin/codes",
                        {{"Authorization", admin.value("Authorization")}}, "{}")
                .error(),
            "Origen no autorizado");
  EXPECT_EQ(table_.replay("POST", "/api/install-admin/codes", {}, "{}").status, 401);

  // The local panel's code, for one hour; its hours are a local test's.
  const Reply refused = panel("obs-codes", {{"hours", 25}});
  // One hour past the range the message states. The refusal must also leave no code behind, which
  // the count of rows further down confirms.
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.error(), "Autoriza entre una y 24 horas para esta prueba local");
  const Reply local = panel("obs-codes", {{"hours", 1}, {"centerRecording", true}});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(keys_of(local.json()),
            (std::vector<std::string>{"id", "code", "expires", "tableId", "hours", "installUrl",
                                      "address", "serverId"}));
  EXPECT_EQ(local.json().at("address"), "");
  // The code comes with the identity the info route publishes. A Center has to send that same
  // value back when it pairs, as the other test shows.
  EXPECT_EQ(local.json().at("serverId"),
            table_.table("GET", "/api/v1/obs-local/info").json().at("serverId"));
  const std::string digits = local.json().at("code").get<std::string>();
  // One row from the replay service and one from the panel: both issuers write to the table's own
  // database, and the three refused requests above added nothing.
  EXPECT_EQ(database().query_one("SELECT COUNT(*) FROM obs_install_codes")->get<std::int64_t>(0),
            2);

  // The laptop types the code in two groups.
  const Reply paired = table_.replay(
      "POST", "/api/install/pair", {{"X-Rur-Install", "1"}},
      Value{{"code", digits.substr(0, 4) + " " + digits.substr(4)}, {"name", " Laptop Ñandú "}}
          .dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const Value laptop = paired.json();
  // Sent with a space on each side: the ends are trimmed, while the inner space and the accented
  // letters survive.
  EXPECT_EQ(laptop.at("name"), "Laptop Ñandú");
  // Skips the base address and the two characters "/#" to leave the bare token. The two
  // comparisons below rebuild both addresses whole, so a different prefix cannot slip through this
  // cut.
  const std::string token =
      laptop.at("controlUrl").get<std::string>().substr(replay_base_.size() + 2);
  EXPECT_EQ(laptop.at("controlUrl"), replay_base_ + "/#" + token);
  EXPECT_EQ(laptop.at("outputUrl"), replay_base_ + "/salida#" + token);
  const std::string set = paired.headers.value("Set-Cookie");
  // The grant is for one hour, 3600 s, and the cookie carries what is left of it. The pattern
  // takes 3590 to 3599, so a full 3600 would not match either.
  EXPECT_TRUE(std::regex_match(set, std::regex("rur_install=[A-Za-z0-9_-]{43}; HttpOnly; "
                                               "SameSite=Strict; Path=/; Max-Age=35(9[0-9])")))
      << set;
  // Keeps the name and value up to the first semicolon, as a browser returns them; the attributes
  // after it are instructions to the browser and are not sent back.
  const std::string cookie = set.substr(0, set.find(';'));
  // The same digits, now without the space: the first pairing used the code up, so a second laptop
  // cannot enrol with it.
  EXPECT_EQ(table_
                .replay("POST", "/api/install/pair", {{"X-Rur-Install", "1"}},
                        Value{{"code", digits}, {"name", "Otra"}}.dump())
                .error(),
            "Código inválido, utilizado o vencido");

  const Reply collection = table_.replay("GET", "/instalar/coleccion.json", {{"Cookie", cookie}});
  ASSERT_EQ(collection.status, 200) << collection.body;
  EXPECT_EQ(collection.headers.value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(collection.headers.value("Content-Disposition"),
            "attachment; filename=\"Korvane-Zivora-Z9Q-OBS.json\"");
  // The collection is made for the laptop that the cookie identifies: its first source opens that
  // laptop's own output address, token included.
  EXPECT_EQ(collection.json().at("sources").at(0).at("settings").at("url"), laptop.at("outputUrl"));
  const Reply text = table_.replay("GET", "/instalar/instrucciones.txt", {{"Cookie", cookie}});
  ASSERT_EQ(text.status, 200);
  EXPECT_NE(text.body.find("\nLaptop: Laptop Ñandú · Mesa autorizada: mesa-01\n"),
            std::string::npos);

  // The panel lists the laptop and revokes it at the table server.
  const Value grants =
      table_
          .table("GET", "/api/v1/desktop/obs-grants",
                 {{"Authorization", std::string("Bearer ") + TableProcess::kToken}})
          .json();
  // Two codes exist but one grant: an unredeemed code gives no access, and the second attempt with
  // the used code added none.
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].at("name"), "Laptop Ñandú");
  EXPECT_EQ(panel("obs-revoke", {{"id", grants[0].at("id")}}).json(), (Value{{"revoked", true}}));
  EXPECT_EQ(panel("obs-revoke", Value::object()).error(), "Acceso no encontrado");
  // The cookie that fetched both downloads is now refused, so a revocation made at the table
  // server reaches the replay service without a restart of either.
  const Reply gone = table_.replay("GET", "/api/install/me", {{"Cookie", cookie}});
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.error(), "Acceso vencido o revocado");
  const Reply unknown =
      table_.replay("POST", "/api/install-admin/grants/no-existe/revoke", admin, "{}");
  // Through the replay service an id that does not exist ends as 503 with a general message,
  // unlike the panel route, which says that the access was not found.
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(unknown.error(), "No se pudo consultar el RUR");
  EXPECT_EQ(table_
                .table("GET", "/api/v1/desktop/obs-central",
                       {{"Authorization", std::string("Bearer ") + TableProcess::kToken}})
                .json(),
            (Value{{"available", false}}));
}

TEST_F(ObsEnrolmentE2E, ACenterPairsAndReadsTheTablesReplays) {
  // Asked without a credential: a Center needs the serverId from here before it can pair and
  // receive a token.
  const Reply info = table_.table("GET", "/api/v1/obs-local/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(
      keys_of(info.json()),
      (std::vector<std::string>{"product", "protocolVersion", "serverId", "tableId", "version",
                                "port", "broadcastMode", "centralContractEnabled"}));
  EXPECT_EQ(info.json().at("product"), "KorvaneZivoraZ9Q");
  EXPECT_EQ(info.json().at("protocolVersion"), 1);
  EXPECT_EQ(info.json().at("broadcastMode"), "local-pilot");
  EXPECT_EQ(info.json().at("centralContractEnabled"), false);
  const Value server_id = info.json().at("serverId");

  const Reply issued = panel("obs-codes", {{"hours", 1}, {"centerRecording", true}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string code = issued.json().at("code").get<std::string>();
  // Neither this wrong serverId nor the missing one below uses the code up: the third attempt
  // pairs with the same code.
  const Reply wrong = center("POST", "pair", {}, {{"code", code}, {"serverId", "otro"}});
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.error(), "Selecciona de nuevo el equipo correcto");
  EXPECT_EQ(center("POST", "pair", {}, {{"code", code}}).status, 409);
  const Reply paired =
      center("POST", "pair", {}, {{"code", code}, {"serverId", server_id}, {"name", "Centro"}});
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(keys_of(paired.json()),
            (std::vector<std::string>{"id", "token", "expires", "tableId", "serverId"}));
  EXPECT_EQ(paired.json().at("serverId"), server_id);
  EXPECT_EQ(paired.json().at("tableId"), "mesa-01");
  const std::string gid = paired.json().at("id").get<std::string>();
  const std::string token = paired.json().at("token").get<std::string>();
  // Read from the database because the pairing answer does not show it: the permission is stored
  // under the id of the new grant.
  const auto permission =
      database().query_one("SELECT allowed FROM center_permissions WHERE grant_id=?", gid);
  ASSERT_TRUE(permission);
  EXPECT_EQ(permission->get<std::int64_t>(0), 1);

  const Reply state = center("GET", "state", token);
  ASSERT_EQ(state.status, 200) << state.body;
  const auto keys = keys_of(state.json());
  // Guards the iterator arithmetic below: stepping back six from the end of a shorter vector is
  // undefined. Only the tail of the state is pinned, whatever keys come before it.
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"recording", "bufferAllowed", "liveHlsVersion", "scoreboard",
                                      "expires", "tableId"}));
  EXPECT_EQ(state.json().at("bufferAllowed"), true);
  EXPECT_EQ(state.json().at("liveHlsVersion"), 1);
  EXPECT_EQ(state.json().at("tableId"), "mesa-01");

  const Reply prepared = center("POST", "prepare", token);
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  // Declared outside the lambda so that the last answer outlives the polling: it feeds the failure
  // message and the header checks. A frame may take a while after prepare, hence the retries for
  // up to 30 s.
  Reply frame;
  ASSERT_TRUE(eventually(
      [&] {
        frame = center("GET", "frame.jpg", token);
        return frame.status == 200;
      },
      30s))
      << frame.status << " " << frame.body;
  EXPECT_EQ(frame.headers.value("Content-Type"), "image/jpeg");
  EXPECT_EQ(frame.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(frame.headers.value("Referrer-Policy"), "no-referrer");
  ASSERT_GE(frame.body.size(), 2u);
  // A JPEG stream opens with the start-of-image marker, the bytes FF D8.
  EXPECT_EQ(frame.body.substr(0, 2), "\xFF\xD8");

  // Every row is sent with the valid token, so each refusal is about the route or method and not
  // the credential. The HEAD row names the path that GET has just served.
  const struct {
    std::string method;
    std::string route;
    int status;
    const char* message;
  } refusals[] = {
      {"GET", "clip/00000000-0000-0000-0000-000000000000.webm", 404,
       "Video de transmisión no disponible"},
      {"GET", "tls-info", 503, "La señal HTTPS QA aún no está lista"},
      {"GET", "central-x/central-identity", 403,
       "Este instalador no incluye el vínculo central QA"},
      {"GET", "otra", 404, "Acción de transmisión no disponible"},
      {"HEAD", "frame.jpg", 404, ""},
  };
  for (const auto& test : refusals) {
    const Reply answer = center(test.method, test.route, token);
    EXPECT_EQ(answer.status, test.status) << test.route << " " << answer.body;
    // An answer to HEAD has no body, so there is no message to compare and the row's text goes
    // unused.
    if (test.method != "HEAD") {
      EXPECT_EQ(answer.error(), test.message) << test.route;
    }
  }
  EXPECT_EQ(center("POST", "release", token).json(), (Value{{"released", true}}));
}

}  // namespace
