// The Plov link routes and the point-of-sale administration over HTTP: a
// test till pairs, proves its link, opens and closes a recording by events,
// and the local panel revokes it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/random.h"
#include "common/sha256.h"
#include "table/pos/plov_integration.h"
#include "table_api/table_fixture.h"

namespace zivora::testing {
namespace {

// Sends requests to the table's HTTP handler as two callers: till() stands for the point of sale
// with its marker header and link token, admin() for the local panel. Each test starts from its
// own fixture, so codes, links and control mode begin afresh. A code from issue_code() goes into
// pair_body(), the link that comes back supplies the bearer token for later till() calls, and its
// id goes into open_event(). Events need that pairing first and then the switch to korvane mode;
// revoking comes last, once the recording is closed.
constexpr const char* kPrefix = "/api/v1/plov/";

class PosRoutesTest : public ::testing::Test {
 protected:
  // A GET carries neither marker nor body, a POST carries both. Leaving the token out sends no
  // Authorization header at all, which is how the 401 answers are provoked.
  RawAnswer till(const std::string& method, const std::string& path, const json::Value& body = {},
                 const std::string& token = "") {
    RawRequest request{.method = method, .target = path};
    if (method == "POST") {
      request.headers.add("X-Zivora-Plov", "1");
      request.headers.add("Content-Type", "application/json");
      // A null value would dump as the text null, so the default body is written as an empty
      // object instead.
      request.body = body.is_null() ? "{}" : body.dump();
    }
    if (!token.empty()) request.headers.add("Authorization", "Bearer " + token);
    return table.send(request);
  }
  RawAnswer admin(const std::string& method, const std::string& path,
                  const json::Value& body = json::Value::object()) {
    RawRequest request{.method = method, .target = path, .headers = table.panel()};
    if (method == "POST") request.body = body.dump();
    return table.send(request);
  }
  // Uses EXPECT because gtest's fatal assertions cannot stand in a function that returns a value;
  // if the code is missing, at() throws and the test still fails.
  std::string issue_code() {
    const RawAnswer issued = admin("POST", "/api/v1/plov-admin/pairing");
    EXPECT_EQ(issued.status, 200) << issued.body;
    return issued.json().at("code").get<std::string>();
  }
  // The name is padded on purpose: the pairing test expects it to be stored as "Caja 1". The
  // server id is read from the running store, so a test gets the wrong-server refusal only by
  // overwriting it.
  json::Value pair_body(const std::string& code) {
    return {{"code", code},
            {"name", "  Caja 1  "},
            {"branchId", "suc-1"},
            {"pointId", "7"},
            {"serverId", table.store().plov->server_id}};
  }
  // Branch and point must equal those in pair_body(), and the installation id is the link's own
  // id. Calling it twice with the default event id gives a repeated event, not a second one.
  json::Value open_event(const json::Value& link, const std::string& event_id = "plov-1") {
    return {{"eventId", event_id},
            {"type", "occupancy.opened"},
            {"tableId", "mesa-01"},
            {"session",
             {{"externalInstallationId", link.at("id")},
              {"branchId", "suc-1"},
              {"pointId", "7"},
              {"accountId", "42"},
              {"occupancyId", "occ-1"}}}};
  }

  TableFixture table{
      {{"publicBaseUrl", "http://192.168.1.20:8765"}, {"controlMode", "standalone"}}};
};

TEST_F(PosRoutesTest, InfoAndTheLocalStatus) {
  // The query string must not keep the route from matching.
  const RawAnswer info = till("GET", "/api/v1/plov/info?x=1");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json(), table.store().plov->info(table.port()));
  EXPECT_EQ(info.json().at("port"), table.port());

  const RawAnswer status = admin("GET", "/api/v1/plov-admin/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json().at("serverId"), table.store().plov->server_id);
  EXPECT_EQ(status.json().at("discoveryPort"), 38768);
  EXPECT_EQ(status.json().at("address"), "http://192.168.1.20:8765");
  EXPECT_EQ(status.json().at("controlMode"), "standalone");
  // Replaces the source of the address after a first status read. The next read reports the new
  // answer and no longer publicBaseUrl, so the address is looked up for each request.
  table.handler().set_lan_address([] { return std::optional<std::string>(""); });
  EXPECT_EQ(admin("GET", "/api/v1/plov-admin/status").json().at("address"), "");

  // The same status route under a LAN host: the bearer headers do not make up for the request not
  // being local.
  RawRequest lan{.target = "/api/v1/plov-admin/status",
                 .host = "192.168.1.20:8765",
                 .headers = table.bearer()};
  const RawAnswer refused = table.send(lan);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json().at("error"), "Solo disponible en la mini PC local");
  const RawAnswer unknown = admin("GET", "/api/v1/plov-admin/otra");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json().at("error"), "Opción no disponible");
}

TEST_F(PosRoutesTest, PairingRefusalsAndTheLink) {
  // One code serves the whole test. The refusals below must leave it usable, because the
  // successful pairing further down spends this same code.
  const std::string code = issue_code();
  struct Case {
    const char* what;
    std::function<RawAnswer()> send;
    int status;
    const char* error;
  };
  // Each row breaks one thing and leaves the rest valid where it can, so the expected message
  // points at a single check.
  const std::vector<Case> cases = {
      {"no marker",
       [&] { return table.send({.method = "POST", .target = "/api/v1/plov/pair", .body = "{}"}); },
       403, "Origen no permitido"},
      {"foreign origin",
       [&] {
         // The marker is present here, so the Origin header alone causes the refusal.
         return table.send({.method = "POST",
                            .target = "/api/v1/plov/pair",
                            .headers = {{"X-Zivora-Plov", "1"}, {"Origin", "https://evil"}},
                            .body = "{}"});
       },
       403, "Origen no permitido"},
      {"wrong server",
       [&] {
         json::Value body = pair_body(code);
         body["serverId"] = "otro";
         return till("POST", "/api/v1/plov/pair", body);
       },
       409, "El equipo cambió; vuelve a buscarlo"},
      {"malformed code", [&] { return till("POST", "/api/v1/plov/pair", pair_body("12_345678")); },
       403, "Código incorrecto, utilizado o vencido"},
      {"blank name",
       [&] {
         json::Value body = pair_body(code);
         body["name"] = "   ";
         return till("POST", "/api/v1/plov/pair", body);
       },
       422, "Escribe el nombre de caja, sucursal y mesa de Plov"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = c.send();
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_EQ(answer.json().at("error"), c.error) << c.what;
  }
  // Counts the rows anew at each call, so it can be compared before and after a request.
  const auto attempts = [&] {
    return table.store().db([](sqlite::Connection& db) {
      return db.query_one("SELECT COUNT(*) FROM plov_attempts")->get<std::int64_t>(0);
    });
  };
  // The malformed code above got the same 403 as a wrong one but left no row. Only the well-formed
  // wrong code that follows is counted, taking the total from 0 to 1.
  EXPECT_EQ(attempts(), 0);
  EXPECT_EQ(till("POST", "/api/v1/plov/pair", pair_body("0000-0000")).status, 403);
  EXPECT_EQ(attempts(), 1);

  // Splits the code with a space and a dash, as a person might type it: ABCDEFGH would be sent as
  // "ABCD EF-GH". Pairing has to ignore these separators.
  const std::string typed = code.substr(0, 4) + " " + code.substr(4, 2) + "-" + code.substr(6);
  const RawAnswer paired = till("POST", "/api/v1/plov/pair", pair_body(typed));
  ASSERT_EQ(paired.status, 200) << paired.body;
  const json::Value link = paired.json();
  EXPECT_EQ(link.at("branchId"), "suc-1");
  EXPECT_EQ(link.at("tableId"), "mesa-01");
  EXPECT_FALSE(link.contains("name"));
  // Looks behind the answer: the row holds the trimmed name and the token's SHA-256 in hex, not
  // the token itself.
  const auto stored = table.store().db([&](sqlite::Connection& db) {
    return db.query_one("SELECT name,token_hash FROM plov_links WHERE id=?",
                        link.at("id").get<std::string>());
  });
  EXPECT_EQ(stored->get<std::string>(0), "Caja 1");
  EXPECT_EQ(stored->get<std::string>(1), sha256_hex(link.at("token").get<std::string>()));
  // A code serves once.
  EXPECT_EQ(till("POST", "/api/v1/plov/pair", pair_body(code)).status, 403);

  // The proof: HMAC-SHA256 keyed by the token's digest.
  const std::string nonce = hex(random_bytes(32));
  const RawAnswer proof =
      till("POST", "/api/v1/plov/verify", {{"id", link.at("id")}, {"nonce", nonce}});
  ASSERT_EQ(proof.status, 200) << proof.body;
  // The key is the digest itself, not the hex text kept in token_hash; keying with the hex text
  // would give a different proof.
  const std::string key = sha256(link.at("token").get<std::string>());
  // Server id, colon, nonce: the proof holds for this server and this challenge only.
  const std::string message = table.store().plov->server_id + ":" + nonce;
  unsigned char expected[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected, &length);
  EXPECT_EQ(proof.json().at("proof"),
            hex(std::string_view(reinterpret_cast<const char*>(expected), length)));
  // The nonce is 64 hex characters, so the chance that it has no letter to change is about 1 in
  // 10^13. The upper-case form means the same bytes and is still refused.
  std::string upper = nonce;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const RawAnswer refused =
      till("POST", "/api/v1/plov/verify", {{"id", link.at("id")}, {"nonce", upper}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json().at("error"), "Verificación inválida");

  const RawAnswer status = till("GET", "/api/v1/plov/status", {}, link.at("token"));
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json().at("linkId"), link.at("id"));
  // The token is checked before the path: an unknown route is 404 with a valid link and 401
  // without one.
  EXPECT_EQ(till("GET", "/api/v1/plov/nada", {}, link.at("token")).status, 404);
  EXPECT_EQ(till("GET", "/api/v1/plov/nada").status, 401);
}

// Pairing alone does not hand control to the till. Events are refused until the panel sets korvane
// mode, and revoking the link puts the table back in standalone.
TEST_F(PosRoutesTest, EventsOpenAndCloseOnlyInKorvaneMode) {
  table.attach_camera();
  const json::Value link = till("POST", "/api/v1/plov/pair", pair_body(issue_code())).json();
  const std::string token = link.at("token");
  // The same event is sent three times: refused with 409, accepted, then repeated. The refusal
  // must not use up its event id.
  const json::Value opened = open_event(link);

  RawAnswer answer = till("POST", "/api/v1/plov/events", opened, token);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.json().at("error"), "Activa Control desde Plov en el monitor de la mesa");

  ASSERT_EQ(admin("POST", "/api/v1/plov-admin/control", {{"mode", "korvane"}}).status, 200);
  answer = till("POST", "/api/v1/plov/events", opened, token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value session = answer.json();
  // Repeating an accepted event returns the same session; the list below still has one entry, so
  // no second recording was opened.
  EXPECT_EQ(till("POST", "/api/v1/plov/events", opened, token).json(), session);
  EXPECT_EQ(till("GET", "/api/v1/plov/occupancies/occ-1", {}, token).json().at("id"),
            session.at("id"));
  EXPECT_EQ(till("GET", "/api/v1/plov/sessions", {}, token).json().size(), 1u);

  // A fresh event id keeps this from being answered as a repeat; only the branch differs from the
  // paired one.
  json::Value foreign = open_event(link, "plov-2");
  foreign["session"]["branchId"] = "suc-2";
  answer = till("POST", "/api/v1/plov/events", foreign, token);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.json().at("error"), "El aviso no corresponde a la mesa y sucursal vinculadas");

  // The refused revocation leaves the link working, since the close event below still goes through
  // with the same token.
  answer = admin("POST", "/api/v1/plov-admin/revoke", {{"id", link.at("id")}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.json().at("error"), "Finaliza la grabación antes de desvincular la caja");

  // A close names the session by the id that the open event returned, together with the till's own
  // occupancy id.
  const json::Value closed = {{"eventId", "plov-3"},
                              {"type", "occupancy.closed"},
                              {"sessionId", session.at("id")},
                              {"occupancyId", "occ-1"}};
  answer = till("POST", "/api/v1/plov/events", closed, token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().at("status"), "closed");

  answer = admin("POST", "/api/v1/plov-admin/revoke", {{"id", link.at("id")}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), json::Value({{"revoked", true}}));
  EXPECT_EQ(admin("GET", "/api/v1/plov-admin/status").json().at("controlMode"), "standalone");
  answer = till("GET", "/api/v1/plov/status", {}, token);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.json().at("error"), "Vinculación Plov no válida o revocada");
}

// These routes take the fixture's bearer headers instead of a link token, and no till is paired in
// this test. The one bridge request is sent twice to show that its answer follows the control
// mode.
TEST_F(PosRoutesTest, TheObserverRoutesWithTheAdministratorToken) {
  RawRequest bridge{.target = "/api/v1/integrations/korvane/bridge", .headers = table.bearer()};
  EXPECT_EQ(table.send(bridge).json(),
            json::Value({{"phase", "standalone"},
                         {"message", "Modo independiente: control desde la pantalla de mesa"}}));
  ASSERT_EQ(admin("POST", "/api/v1/plov-admin/control", {{"mode", "korvane"}}).status, 200);
  EXPECT_EQ(table.send(bridge).json().at("message"), "Conector externo no habilitado");

  RawRequest lookup{.target = "/api/v1/integrations/korvane/occupancies/nada",
                    .headers = table.bearer()};
  const RawAnswer missing = table.send(lookup);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json().at("error"), "Ocupación no encontrada");
  RawRequest unsupported{.method = "POST",
                         .target = "/api/v1/integrations/korvane/events",
                         .headers = table.bearer(),
                         .body = R"({"eventId":"e-1","type":"otro"})"};
  EXPECT_EQ(table.send(unsupported).json().at("error"), "Evento no soportado");
}

}  // namespace
}  // namespace zivora::testing
