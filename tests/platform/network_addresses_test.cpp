// Which of the computer's addresses the LAN listeners may use.
#include "platform/network_addresses.h"

#include <gtest/gtest.h>

namespace {
using zivora::platform::first_lan_address;

TEST(FirstLanAddress, SkipsAddressesNoPhoneCouldReach) {
  struct Case {
    std::vector<std::string> candidates;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"192.168.1.20"}, "192.168.1.20"},
      // Loopback, link-local, unspecified, multicast, IPv6 and text that is
      // no address are passed over for the next candidate.
      {{"127.0.0.1", "169.254.10.20", "0.0.0.0", "239.255.255.250", "fe80::1", "", "mesa",
        "192.168.1.20/24", "10.4.0.7"},
       "10.4.0.7"},
      {{"127.0.1.1", "169.254.1.1"}, std::nullopt},
      // The first usable one wins, even when a later one is private.
      {{"203.0.113.5", "192.168.1.20"}, "203.0.113.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_lan_address(c.candidates), c.chosen)
        << (c.candidates.empty() ? "" : c.candidates.back());
  }
}

TEST(FirstLanAddress, AsksTheProfileCheckOnlyAboutUsableAddresses) {
  std::vector<std::string> asked;
  const auto only_private_tens = [&](const std::string& address) {
    asked.push_back(address);
    return address.starts_with("10.");
  };
  EXPECT_EQ(
      first_lan_address({"127.0.0.1", "192.168.1.20", "10.1.2.3", "10.9.9.9"}, only_private_tens),
      "10.1.2.3");
  EXPECT_EQ(asked, (std::vector<std::string>{"192.168.1.20", "10.1.2.3"}));
  EXPECT_EQ(first_lan_address({"192.168.1.20"}, only_private_tens), std::nullopt);
}

}  // namespace
