// The table's public identity record and its server identifier, kept in the
// table database across starts.
#include "table/pos/plov_integration.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "common/api_error.h"
#include "sessions/store_fixture.h"

namespace zivora::pos {
namespace {

// Checks that the integration keeps one server identifier across starts, publishes a fixed
// identity record, and pairs, authenticates and revokes a single live link. The base fixture
// builds a store from a test config, and the link fixture adds one integration for the whole test
// plus a count of recorded attempts. In the link tests a code from `issue` goes to `pair`, the
// token from `pair` goes to `authenticate`, and the record that comes back is what `event` and
// `sessions` take. Each `plov()` call replaces the shared store, so a reference from an earlier
// call belongs to a store that is gone.
class PlovIntegrationTest : public testing::StoreTest {
 protected:
  // The earlier store is dropped before the next one opens, so a second call acts as a restart on
  // the same database. Keys in `extra` replace those of the standard config.
  PlovIntegration& plov(json::Value extra = json::Value::object()) {
    store.reset();
    json::Value config = config_for(testing::write_recorder(temp.path(), testing::StandIn::Idle));
    for (const auto& [key, value] : extra.items()) config[key] = value;
    return *make_store(config, testing::quick_options()).plov;
  }
};

TEST_F(PlovIntegrationTest, MakesTheServerIdOnceAndKeepsIt) {
  // Held as a string of its own, because the next `plov()` call drops the store it came from.
  const std::string first = plov().server_id;
  // The form is a lower-case version 4 UUID: the third group starts with 4, the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(
      first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(plov().server_id, first);
  const auto stored = store->db([](sqlite::Connection& db) {
    return db.query("SELECT value FROM rur_settings WHERE key='plovServerId'");
  });
  // One row after two starts shows that the second start read the identifier and did not add
  // another. The assertion stops the test here, since the next line indexes the first row.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].get<std::string>(0), first);
}

TEST_F(PlovIntegrationTest, InfoIsThePublicIdentityInItsOrder) {
  const PlovIntegration& integration = plov({{"port", 8800}});
  // Comparing the dumped text makes the order of the keys count. The port passed in, 9001, wins
  // over the configured 8800.
  EXPECT_EQ(integration.info(9001).dump(), json::Value({{"product", "KorvaneZivoraZ9Q"},
                                                        {"protocolVersion", 1},
                                                        {"serverId", integration.server_id},
                                                        {"tableId", "mesa-01"},
                                                        {"version", "0.17.6"},
                                                        {"port", 9001}})
                                               .dump());
  EXPECT_EQ(integration.info().at("port"), 8800);
  // Zero counts as no port given, so the record falls back, here to 8765, as this new store has no
  // 8800 laid over its config.
  EXPECT_EQ(plov().info(0).at("port"), 8765);
}

TEST_F(PlovIntegrationTest, InfoFailsWithoutTableId) {
  PlovIntegration& integration = plov();
  // The key goes after the integration was built, so the throw shows that `info` reads the table
  // id from the current config at the time of the call.
  store->update_config([](json::Value& config) { config.erase("tableId"); });
  EXPECT_THROW(integration.info(8765), json::Value::out_of_range);
}

// The status and message of the refusal `call` raises.
template <typename Call>
std::pair<int, std::string> refusal(Call call) {
  try {
    call();
  } catch (const ApiError& error) {
    return {error.status(), error.message()};
  }
  // Status 0 marks a call that raised nothing, so a comparison with a real status fails.
  // Exceptions other than ApiError pass through and fail the test.
  return {0, ""};
}

class PlovLinkTest : public PlovIntegrationTest {
 protected:
  // The code is any JSON value, so a test can send a number or null. The spaces around the branch
  // are there to be trimmed: the link later shows "suc-1".
  json::Value pair_body(const json::Value& code) {
    return {{"code", code},
            {"name", "Caja 1"},
            {"branchId", " suc-1 "},
            {"pointId", "7"},
            {"serverId", integration.server_id}};
  }
  std::int64_t attempts() {
    return store->db([](sqlite::Connection& db) {
      return db.query_one("SELECT COUNT(*) FROM plov_attempts")->get<std::int64_t>(0);
    });
  }

  // Runs while the fixture is constructed, before any SetUp, so the base members must be ready by
  // then. Calling `plov()` again in a link test would drop the store behind this reference.
  PlovIntegration& integration = plov();
};

TEST_F(PlovLinkTest, FieldsAndCodesAreCheckedBeforeAnyAttemptCounts) {
  const std::string code = integration.issue().at("code");
  struct Case {
    json::Value body;
    int status;
  };
  json::Value long_name = pair_body(code);
  // Even with the outer spaces trimmed 81 characters remain, so the refusal does not hang on the
  // padding.
  long_name["name"] = "  " + std::string(81, 'x') + "  ";
  json::Value line_feed = pair_body(code);
  // The line feed stands at the end, where trimming would remove it; the 422 shows it is refused
  // and not quietly dropped.
  line_feed["name"] = "Caja\n";
  json::Value number_branch = pair_body(code);
  number_branch["branchId"] = 3;
  json::Value no_server = pair_body(code);
  no_server.erase("serverId");
  // The first four bodies carry the good code, so their status comes from the altered field. The
  // other four have sound fields and a code that is too short, fractional, null or split by a tab.
  const std::vector<Case> cases = {{long_name, 422},
                                   {line_feed, 422},
                                   {number_branch, 422},
                                   {no_server, 409},
                                   {pair_body("1234567"), 403},
                                   {pair_body(12345678.5), 403},
                                   {pair_body(nullptr), 403},
                                   {pair_body("1234\t5678"), 403}};
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { integration.pair(c.body, "10.0.0.9"); }).first, c.status)
        << c.body.dump();
  }
  EXPECT_EQ(attempts(), 0);
  // Sent as a JSON number, the code cannot keep a leading zero.
  const json::Value typed = code[0] == '0' ? json::Value(code) : json::Value(std::stoll(code));
  // The code issued before the eight refusals still pairs, so they did not use it up.
  const json::Value link = integration.pair(pair_body(typed), "10.0.0.9");
  EXPECT_EQ(link.at("branchId"), "suc-1");
  // A successful pairing is recorded as an attempt too.
  EXPECT_EQ(attempts(), 1);
}

TEST_F(PlovLinkTest, TenWrongCodesOfOneAddressAreTheLimit) {
  for (int i = 0; i < 10; ++i) {
    // Eight digits make a well-formed code, so it is counted, and none has been issued yet that it
    // could match.
    EXPECT_EQ(refusal([&] { integration.pair(pair_body("00000000"), "10.0.0.9"); }).first, 403);
  }
  EXPECT_EQ(refusal([&] { integration.pair(pair_body("00000000"), "10.0.0.9"); }),
            std::make_pair(429, std::string("Demasiados intentos; espera diez minutos")));
  // The eleventh call was turned away by the limit and left no row of its own.
  EXPECT_EQ(attempts(), 10);
  const std::string code = integration.issue().at("code");
  EXPECT_NO_THROW(integration.pair(pair_body(code), "10.0.0.10"));
}

TEST_F(PlovLinkTest, OneLiveLinkTheBareTokenAndRevocation) {
  const json::Value link = integration.pair(pair_body(integration.issue().at("code")), "10.0.0.9");
  const std::string code = integration.issue().at("code");
  // A code may be issued while a link lives; it is pairing with it that gets the 409.
  EXPECT_EQ(refusal([&] { integration.pair(pair_body(code), "10.0.0.9"); }).first, 409);

  const std::string token = link.at("token");
  EXPECT_EQ(integration.authenticate({{"Authorization", token}}).at("name"), "Caja 1");
  // The scheme's case matters: with "bearer " in front, the token just accepted bare is refused.
  EXPECT_EQ(refusal([&] {
              integration.authenticate({{"Authorization", "bearer " + token}});
            }).first,
            401);
  EXPECT_EQ(integration.links().at(0).at("revoked"), 0);

  EXPECT_EQ(refusal([&] { integration.revoke("nada"); }).first, 404);
  EXPECT_EQ(integration.revoke(link.at("id")), json::Value({{"revoked", true}}));
  // Revoking again gives the same answer; the 404 is for an id that was never a link.
  EXPECT_EQ(integration.revoke(link.at("id")), json::Value({{"revoked", true}}));
  EXPECT_EQ(refusal([&] {
              integration.authenticate({{"Authorization", "Bearer " + token}});
            }),
            std::make_pair(401, std::string("Vinculación Plov no válida o revocada")));
  // The code issued while the link lived is still good.
  EXPECT_NO_THROW(integration.pair(pair_body(code), "10.0.0.9"));
}

TEST_F(PlovLinkTest, EventsOfTheLinkOnly) {
  const json::Value paired =
      integration.pair(pair_body(integration.issue().at("code")), "10.0.0.9");
  const json::Value link = integration.authenticate({{"Authorization", paired.at("token")}});
  // The same body gets 422 further down, once the control mode is changed, so the mode is checked
  // before the event's type.
  EXPECT_EQ(refusal([&] { integration.event(link, {{"type", "otro"}}); }).first, 409);
  store->update_config([](json::Value& config) { config["tableId"] = "7"; });
  store->serialized([&] {
    store->db([](sqlite::Connection& db) {
      db.execute("UPDATE rur_settings SET value='korvane' WHERE key='controlMode'");
    });
    // The session block matches the link, so what is left to refuse is the table: the config holds
    // the text "7", the event the number 7, and the two are not taken as equal.
    const json::Value numeric_table = {
        {"eventId", "e-1"},
        {"type", "occupancy.opened"},
        {"tableId", 7},
        {"session",
         {{"externalInstallationId", link.at("id")}, {"branchId", "suc-1"}, {"pointId", "7"}}}};
    EXPECT_EQ(refusal([&] { integration.event(link, numeric_table); }).first, 403);
    EXPECT_EQ(refusal([&] { integration.event(link, {{"type", "otro"}}); }).first, 422);
    // This type is known, so the event passes the type check and fails because there is no session
    // to close.
    EXPECT_EQ(refusal([&] {
                integration.event(link, {{"type", "occupancy.closed"}, {"eventId", "e-2"}});
              }),
              std::make_pair(404, std::string("Sesión no encontrada")));
    EXPECT_EQ(integration.sessions(link), json::Value::array());
  });
}

}  // namespace
}  // namespace zivora::pos
