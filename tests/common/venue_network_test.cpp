// Which addresses count as the venue's own under a built-in profile.
#include "base/venue_network/venue_network.h"

#include <gtest/gtest.h>

namespace {
using zivora::json::Value;
using zivora::venue::profile_allows_local_address;

// The address stays raw text, so that malformed spellings reach the function as they are.
struct Case {
  const char* address;
  bool allowed;
};

// The function answers with a bare bool, so a failure prints both the address and the profile to
// tell which pair went wrong.
void expect_cases(const Value& profile, std::initializer_list<Case> cases) {
  for (const Case& c : cases)
    EXPECT_EQ(profile_allows_local_address(profile, c.address), c.allowed)
        << c.address << " under " << profile.dump();
}

TEST(VenueNetwork, BuiltInFieldPilotProfileAllowsOnlyPrivateBlocks) {
  const Value profile = {{"fieldPilot", true},
                         {"localNetworks", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}}};
  // Spelling counts as well as value: the mapped IPv6 form, the "/24" suffix, the leading space
  // and the zero-padded octets all point into a listed block and are still refused.
  expect_cases(profile, {{"192.168.1.20", true},
                         {"10.4.0.7", true},
                         {"172.31.255.254", true},
                         {"172.16.0.1", true},
                         {"172.32.0.1", false},
                         {"172.15.255.255", false},
                         {"8.8.8.8", false},
                         {"127.0.0.1", false},
                         {"169.254.1.1", false},
                         {"0.0.0.0", false},
                         {"239.255.255.250", false},
                         {"::1", false},
                         {"fe80::1", false},
                         {"::ffff:192.168.1.20", false},
                         {"", false},
                         {"192.168.1.20/24", false},
                         {" 192.168.1.20", false},
                         {"192.168.001.020", false},
                         {"garbage", false}});
}

TEST(VenueNetwork, FieldPilotListMustNameWholeRfc1918Blocks) {
  expect_cases({{"fieldPilot", true}, {"localNetworks", {"192.168.0.0/16"}}},
               {{"192.168.5.5", true}, {"10.1.2.3", false}});
  const Value invalid_lists[] = {
      Value::array(),
      Value("192.168.0.0/16"),
      Value({"192.168.1.0/24"}),
      Value({"192.168.0.0/16", "192.168.1.0/24"}),
      Value({"192.168.0.0/16", 5}),
      Value({"192.168.000.000/16"}),
      Value(nullptr),
  };
  for (const Value& list : invalid_lists)
    expect_cases({{"fieldPilot", true}, {"localNetworks", list}}, {{"192.168.1.5", false}});
  // A missing list refuses just as an invalid one does.
  expect_cases({{"fieldPilot", true}}, {{"192.168.1.5", false}});
}

TEST(VenueNetwork, OtherProfilesUseTheirOneAllowedNetwork) {
  // Only the boolean true selects the field-pilot rule.
  for (const Value& pilot : {Value(false), Value(1), Value("true")}) {
    // Without the field-pilot rule localNetworks has no effect, and no allowedClientNetwork is
    // given, so the address is refused.
    expect_cases({{"fieldPilot", pilot}, {"localNetworks", {"192.168.0.0/16"}}},
                 {{"192.168.1.5", false}});
  }
  expect_cases({{"allowedClientNetwork", "192.168.10.0/24"}},
               {{"192.168.10.7", true}, {"192.168.11.7", false}});
  // A network with host bits set, here the final .1 under a /24, is refused rather than masked
  // down to 192.168.10.0.
  expect_cases({{"allowedClientNetwork", "192.168.10.1/24"}}, {{"192.168.10.7", false}});
  // Without a prefix length the network is that single address.
  expect_cases({{"allowedClientNetwork", "192.168.10.7"}},
               {{"192.168.10.7", true}, {"192.168.10.8", false}});
  expect_cases({{"allowedClientNetwork", "127.0.0.0/8"}}, {{"127.0.0.1", true}});
  // Even the widest network leaves out link-local and multicast addresses.
  expect_cases({{"allowedClientNetwork", "0.0.0.0/0"}},
               {{"8.8.8.8", true}, {"169.254.3.3", false}, {"224.0.0.1", false}});
  for (const Value& network : {Value("fd00::/8"), Value("10.0.0.0/33"), Value("10.0.0.0/"),
                               Value("10.0.0.0/8/8"), Value(8), Value(nullptr)}) {
    expect_cases({{"allowedClientNetwork", network}}, {{"10.1.1.1", false}});
  }
  // A profile that gives no rule refuses, and so does one that is not an object; neither throws.
  expect_cases(Value::object(), {{"10.1.1.1", false}});
  expect_cases(Value::array(), {{"10.1.1.1", false}});
}

// The default build has no built-in profile: its own LAN address may be any
// usable IPv4 address, public ones included.
TEST(VenueNetwork, BuildWithoutProfileHasNoAddressRule) {
  EXPECT_FALSE(zivora::venue::lan_address_rule());
}

}  // namespace
