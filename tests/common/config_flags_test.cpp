// The desktop switches, read the same way by every reader.
#include "common/config_flags.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace zivora::testing {
namespace {
using json::Value;

TEST(ConfigFlags, DesktopModeIsTheTruthOfItsValue) {
  const std::pair<Value, bool> cases[] = {
      {Value::object(), false},
      {{{"desktopMode", true}}, true},
      {{{"desktopMode", false}}, false},
      {{{"desktopMode", nullptr}}, false},
      {{{"desktopMode", 0}}, false},
      {{{"desktopMode", 1}}, true},
      {{{"desktopMode", ""}}, false},
      {{{"desktopMode", "sí"}}, true},
      {{{"desktopMode", Value::array()}}, false},
      {Value::array(), false},
  };
  for (const auto& [config, expected] : cases) {
    EXPECT_EQ(desktop_mode(config), expected) << config.dump();
    // Without a managed-network key of its own, the LAN follows the same answer.
    EXPECT_EQ(managed(config), expected) << config.dump();
  }
}

TEST(ConfigFlags, ManagedFollowsDesktopManagedNetworkThenDesktopMode) {
  const std::pair<Value, bool> cases[] = {
      {{{"desktopMode", true}, {"desktopManagedNetwork", false}}, false},
      {{{"desktopMode", false}, {"desktopManagedNetwork", true}}, true},
      {{{"desktopManagedNetwork", nullptr}, {"desktopMode", true}}, false},
      {{{"desktopManagedNetwork", 0}}, false},
      {{{"desktopManagedNetwork", ""}}, false},
      {{{"desktopManagedNetwork", Value::array()}}, false},
      {{{"desktopManagedNetwork", Value::object()}}, false},
      {{{"desktopManagedNetwork", "no"}}, true},
      {{{"desktopManagedNetwork", 2}}, true},
      {{{"desktopMode", 0.0}}, false},
  };
  for (const auto& [config, expected] : cases)
    EXPECT_EQ(managed(config), expected) << config.dump();
}

// Every service reads its own port and its neighbours' ports through these,
// so each row holds for the supervisor's probe and the service's listener.
TEST(ConfigFlags, ServicePortsTakeTheirDefaultsNumbersAndText) {
  using Reader = std::uint16_t (*)(const Value&);
  const struct {
    const char* key;
    Reader read;
    std::uint16_t fallback;
  } services[] = {{"port", table_port, 8765},
                  {"replayPort", replay_port, 8766},
                  {"gatewayPort", gateway_port, 8775}};
  for (const auto& service : services) {
    EXPECT_EQ(service.read(Value::object()), service.fallback) << service.key;
    EXPECT_EQ(service.read({{"tableId", "mesa-01"}}), service.fallback) << service.key;
    EXPECT_EQ(service.read({{service.key, 9000}}), 9000) << service.key;
    EXPECT_EQ(service.read({{service.key, "9001"}}), 9001) << service.key;
    EXPECT_EQ(service.read({{service.key, 0}}), 0) << service.key;
    EXPECT_EQ(service.read({{service.key, ""}}), 0) << service.key;
    for (const Value& refused : {Value(-1), Value(65536), Value("65536"), Value("80a"),
                                 Value("+80"), Value(80.5), Value(nullptr), Value::array()})
      EXPECT_THROW(service.read({{service.key, refused}}), TypeError)
          << service.key << " " << refused.dump();
  }
}

}  // namespace
}  // namespace zivora::testing
