// The keyboard question of the table's own pages: one key, asked by the
// local panel or by the local monitor alone.
#include "table/setup/keyboard_status.h"

#include <gtest/gtest.h>

#include <string>

#include "assembly/sessions/store.h"
#include "common/json.h"
#include "table/discovery/desktop_access.h"
#include "table_api/table_fixture.h"

namespace zivora::testing {
namespace {

using json::Value;

void expect_only_the_flag(const Value& answer) {
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  ASSERT_EQ(answer.size(), 1u) << answer.dump();
  const Value& flag = answer.at("physicalKeyboard");
  EXPECT_TRUE(flag.is_boolean() || flag.is_null()) << answer.dump();
}

TEST(KeyboardStatusTest, TheAnswerCarriesOnlyTheFlag) {
  expect_only_the_flag(setup::keyboard_status());

  TableFixture table(Value{{"desktopMode", true}});
  const RawAnswer panel =
      table.send({.target = "/api/v1/desktop/input-devices", .headers = table.bearer()});
  EXPECT_EQ(panel.status, 200);
  expect_only_the_flag(panel.json());

  // The local monitor's credential, from a launch token.
  const RawAnswer connected =
      table.send({.method = "POST",
                  .target = "/api/v1/device/local",
                  .headers = {{"X-Rur-Device", "1"}},
                  .body = Value{{"token", table.store().desktop->issue()}}.dump()});
  ASSERT_EQ(connected.status, 200) << connected.body;
  const std::string cookie = connected.headers.value("Set-Cookie");
  const http::Headers monitor = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  const RawAnswer screen =
      table.send({.target = "/api/v1/device/desktop/input-devices", .headers = monitor});
  EXPECT_EQ(screen.status, 200);
  expect_only_the_flag(screen.json());

  // The same credential from another computer is no local monitor.
  const RawAnswer remote = table.send(
      {.target = "/api/v1/device/desktop/input-devices", .headers = monitor, .from = "127.0.0.2"});
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.json().at("error"), "Solo disponible en el monitor local");
  EXPECT_EQ(table.send({.target = "/api/v1/device/desktop/input-devices"}).status, 401);
}

}  // namespace
}  // namespace zivora::testing
