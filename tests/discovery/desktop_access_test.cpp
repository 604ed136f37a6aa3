// The table's own touch monitor on a real Store and table database: launch
// tokens (single use, 60 s, at most five pending), the monitor's display and
// its re-keying or replacement, and the monitor test.
#include "table/discovery/desktop_access.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/api_error.h"
#include "common/http_headers.h"
#include "sessions/store_fixture.h"
#include "table/discovery/devices.h"

namespace zivora::discovery {
namespace {

using testing::StandIn;

class DesktopAccessTest : public testing::StoreTest {
 protected:
  DesktopAccessTest() {
    json::Value config = config_for(testing::write_recorder(temp.path(), StandIn::Idle));
    config["desktopMode"] = true;
    make_store(config, testing::quick_options());
    access = std::make_unique<DesktopAccess>(*store, [this] { return now.load(); });
  }

  // The display record that a credential authenticates as; 401 when none.
  json::Value display_of(const std::string& credential) {
    return store->devices->authenticate(http::Headers{{"Cookie", "dur_urorado=" + credential}});
  }

  bool authenticates(const std::string& credential) {
    try {
      display_of(credential);
      return true;
    } catch (const ApiError& refusal) {
      EXPECT_EQ(refusal.status(), 401);
      return false;
    }
  }

  std::string redeem() {
    const auto credential = access->consume(access->issue());
    EXPECT_TRUE(credential);
    return credential.value_or("");
  }

  json::Value displays() { return store->devices->list(); }

  void set_config(const char* key, json::Value value) {
    store->update_config([&](json::Value& config) { config[key] = std::move(value); });
  }

  std::atomic<double> now{1'700'000'000.0};
  std::unique_ptr<DesktopAccess> access;
};

TEST_F(DesktopAccessTest, ATokenWorksOnceAndOnlyWithinItsMinute) {
  const std::string token = access->issue();
  EXPECT_EQ(token.size(), 43u);
  const auto credential = access->consume(token);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->size(), 43u);
  EXPECT_NE(*credential, token);
  EXPECT_FALSE(access->consume(token));

  // 60 s after the issue it still counts; a moment later it is gone, and the
  // late attempt spends it.
  const std::string on_time = access->issue();
  now = now + 60;
  EXPECT_TRUE(access->consume(on_time));
  const std::string late = access->issue();
  now = now + 60.5;
  EXPECT_FALSE(access->consume(late));
  now = now - 30;
  EXPECT_FALSE(access->consume(late));
}

TEST_F(DesktopAccessTest, ValuesThatCannotBeTokensAreRefusedWithoutSpendingAnything) {
  const std::string token = access->issue();
  for (const json::Value& value :
       {json::Value(), json::Value(42), json::Value::array({token}),
        json::Value(token.substr(0, 19)), json::Value(std::string(101, 'a')),
        json::Value(token + std::string(58, 'a'))}) {
    EXPECT_FALSE(access->consume(value)) << value.dump();
  }
  // Lengths count characters: 20 and 100 of them are looked up (and simply
  // unknown), whatever their bytes.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "ñ";
  EXPECT_FALSE(access->consume(wide));
  EXPECT_FALSE(access->consume(std::string(20, 'a')));
  EXPECT_TRUE(access->consume(token));
  EXPECT_EQ(displays().size(), 1u);
}

TEST_F(DesktopAccessTest, FivePendingTokensAreAllDroppedByTheNextIssue) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(access->issue());
  const std::string newest = access->issue();
  for (const std::string& token : tokens) EXPECT_FALSE(access->consume(token));
  EXPECT_TRUE(access->consume(newest));

  // Four live ones survive an issue; expired ones do not count.
  tokens.clear();
  const std::string stale = access->issue();
  now = now + 61;
  for (int i = 0; i < 4; ++i) tokens.push_back(access->issue());
  tokens.push_back(access->issue());
  for (const std::string& token : tokens) EXPECT_TRUE(access->consume(token));
  EXPECT_FALSE(access->consume(stale));
}

TEST_F(DesktopAccessTest, RedemptionsReKeyTheMonitorUntilItIsRevokedOrTheTableChanges) {
  const std::string first = redeem();
  const json::Value monitor = display_of(first);
  EXPECT_EQ(monitor.at("name"), kMonitorName);
  EXPECT_EQ(monitor.at("tableId"), "mesa-01");
  EXPECT_EQ(monitor.at("id").get<std::string>().size(), 36u);
  EXPECT_TRUE(access->is_monitor(monitor));

  // Re-keyed: same display, the former credential stops at once.
  const std::string second = redeem();
  EXPECT_FALSE(authenticates(first));
  EXPECT_EQ(display_of(second).at("id"), monitor.at("id"));
  EXPECT_EQ(displays().size(), 1u);

  // Revoked: a new display replaces it.
  store->devices->revoke(monitor.at("id"));
  const std::string third = redeem();
  const json::Value replaced = display_of(third);
  EXPECT_NE(replaced.at("id"), monitor.at("id"));
  EXPECT_TRUE(access->is_monitor(replaced));
  EXPECT_FALSE(access->is_monitor(monitor));

  // Another table identifier: the old monitor is revoked, a new one made.
  set_config("tableId", "mesa-02");
  const std::string fourth = redeem();
  EXPECT_FALSE(authenticates(third));
  const json::Value moved = display_of(fourth);
  EXPECT_EQ(moved.at("tableId"), "mesa-02");
  EXPECT_NE(moved.at("id"), replaced.at("id"));
  std::size_t live = 0;
  for (const json::Value& display : displays()) live += display.at("revoked") == 0;
  EXPECT_EQ(live, 1u);
  EXPECT_EQ(displays().size(), 3u);
}

TEST_F(DesktopAccessTest, OnlyTheRegisteredDisplayInDesktopModeIsTheMonitor) {
  const json::Value paired =
      store->devices
          ->pair({{"code", store->devices->issue(json::Value::object()).at("code")}}, "127.0.0.1")
          .display;
  // Before any redemption the registration table does not exist.
  EXPECT_FALSE(access->is_monitor(paired));
  EXPECT_FALSE(store->db([](sqlite::Connection& db) {
    return db.query_one("SELECT 1 FROM sqlite_master WHERE name='desktop_display'").has_value();
  }));

  const json::Value monitor = display_of(redeem());
  EXPECT_TRUE(access->is_monitor(monitor));
  EXPECT_FALSE(access->is_monitor(paired));
  set_config("desktopMode", false);
  EXPECT_FALSE(access->is_monitor(monitor));
}

TEST_F(DesktopAccessTest, ARedemptionWithoutTableIdFailsAndSpendsTheToken) {
  store->update_config([](json::Value& config) { config.erase("tableId"); });
  const std::string token = access->issue();
  EXPECT_ANY_THROW(access->consume(token));
  set_config("tableId", "mesa-01");
  EXPECT_FALSE(access->consume(token));
  EXPECT_EQ(displays().size(), 0u);
}

}  // namespace
}  // namespace zivora::discovery
