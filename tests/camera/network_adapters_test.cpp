#include "platform/network_adapters.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"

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
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    try {
      run({"ip", "link", "set", "lo", "up"}, std::chrono::seconds(10));
      run({"ip", "link", "add", "cam0", "type", "veth", "peer", "name", "cam1"},
          std::chrono::seconds(10));
      run({"ip", "link", "set", "cam0", "up"}, std::chrono::seconds(10));
      KernelNetworkAdapters adapters;
      if (!adapters.inventory().empty()) _exit(1);
      if (adapters.address_state("lo", "192.168.77.100") != AddressState::Absent) _exit(2);
      adapters.add_address("lo", "192.168.77.100", 24);
      if (adapters.address_state("lo", "192.168.77.100") != AddressState::Preferred) _exit(3);
      if (!holds(adapters.all_ipv4_addresses(), "192.168.77.100")) _exit(4);
      adapters.remove_address("lo", "192.168.77.100", 24);
      if (holds(adapters.all_ipv4_addresses(), "192.168.77.100")) _exit(5);
      try {
        adapters.remove_address("lo", "192.168.77.100", 24);
        _exit(6);
      } catch (const std::exception&) {
      }
    } catch (const std::exception&) {
      _exit(7);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zivora::platform
