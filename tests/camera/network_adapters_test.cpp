#include "platform/network_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.h"
#include "support/private_network.h"

namespace zivora::platform {
namespace {

bool holds(const std::vector<std::string>& addresses, const std::string& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// The kernel layer in a network namespace of the test's own, so the host's
// interfaces are never touched: the address change goes through `ip` on
// that namespace's loopback, and a virtual Ethernet pair is never listed as
// a physical adapter.
TEST(KernelNetworkAdaptersTest, ChangesAddressesInAPrivateNamespace) {
  const int status = testing::in_private_network([] {
    run({"ip", "link", "set", "lo", "up"}, std::chrono::seconds(10));
    if (run({"ip", "link", "add", "cam0", "type", "veth", "peer", "name", "cam1"},
            std::chrono::seconds(10))
            .exit_code != 0)
      return testing::kNoPrivateNetwork;
    run({"ip", "link", "set", "cam0", "up"}, std::chrono::seconds(10));
    KernelNetworkAdapters adapters;
    if (!adapters.inventory().empty()) return 1;
    if (adapters.address_state("lo", "192.168.77.100") != AddressState::Absent) return 2;
    adapters.add_address("lo", "192.168.77.100", 24);
    if (adapters.address_state("lo", "192.168.77.100") != AddressState::Preferred) return 3;
    if (!holds(adapters.all_ipv4_addresses(), "192.168.77.100")) return 4;
    adapters.remove_address("lo", "192.168.77.100", 24);
    if (holds(adapters.all_ipv4_addresses(), "192.168.77.100")) return 5;
    try {
      adapters.remove_address("lo", "192.168.77.100", 24);
      return 6;
    } catch (const std::exception&) {
    }
    return 0;
  });
  if (status == testing::kNoPrivateNetwork) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zivora::platform
