// The table's public identity record and its server identifier, kept in the
// table database across starts.
#include "pos/plov_integration.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "sessions/store_fixture.h"

namespace zivora::pos {
namespace {

class PlovIntegrationTest : public testing::StoreTest {
 protected:
  PlovIntegration& plov(json::Value extra = json::Value::object()) {
    store.reset();
    json::Value config = config_for(testing::write_recorder(temp.path(), testing::StandIn::Idle));
    for (const auto& [key, value] : extra.items()) config[key] = value;
    return *make_store(config, testing::quick_options()).plov;
  }
};

TEST_F(PlovIntegrationTest, MakesTheServerIdOnceAndKeepsIt) {
  const std::string first = plov().server_id;
  EXPECT_TRUE(std::regex_match(
      first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(plov().server_id, first);
  const auto stored = store->db([](sqlite::Connection& db) {
    return db.query("SELECT value FROM rur_settings WHERE key='plovServerId'");
  });
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].get<std::string>(0), first);
}

TEST_F(PlovIntegrationTest, InfoIsThePublicIdentityInItsOrder) {
  const PlovIntegration& integration = plov({{"port", 8800}});
  EXPECT_EQ(integration.info(9001).dump(), json::Value({{"product", "KorvaneZivoraZ9Q"},
                                                        {"protocolVersion", 1},
                                                        {"serverId", integration.server_id},
                                                        {"tableId", "mesa-01"},
                                                        {"version", "0.17.6"},
                                                        {"port", 9001}})
                                               .dump());
  EXPECT_EQ(integration.info().at("port"), 8800);
  EXPECT_EQ(plov().info(0).at("port"), 8765);
}

TEST_F(PlovIntegrationTest, InfoFailsWithoutTableId) {
  PlovIntegration& integration = plov();
  store->update_config([](json::Value& config) { config.erase("tableId"); });
  EXPECT_THROW(integration.info(8765), json::Value::out_of_range);
}

}  // namespace
}  // namespace zivora::pos
