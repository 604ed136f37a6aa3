// The desktop switches, read the same way by every reader.
#include "common/config_flags.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zivora::testing
