#pragma once
// Network adapters read from a JSON fixture file, in place of the
// computer's, for the test build of the program: every call reads the file
// again and an added or removed address is written back to it, so that the
// table server and the elevated side it starts share one network. The
// fixture:
//   {"adapters": [{"name": "Ethernet", "id": optional UUID, "wired": true,
//                  "wireless": false, "dhcp": false,
//                  "addresses": [{"ip": "169.254.20.30", "prefix": 16}],
//                  "gateways": []}, ...],
//    "otherAddresses": ["127.0.0.1", ...]}
// An adapter without "id" takes the kernel layer's identifier of its name.
#include <filesystem>

#include "platform/network_adapters.h"

namespace zivora::testing {

class FixtureNetworkAdapters : public platform::NetworkAdapters {
 public:
  explicit FixtureNetworkAdapters(std::filesystem::path fixture);

  // Each throws OsError when the fixture is unreadable or malformed, and an
  // address change OsError where `ip` would fail: an unknown adapter, an
  // address it already holds or, on removal, one it lacks.
  std::vector<platform::AdapterRow> inventory() override;
  std::vector<std::string> all_ipv4_addresses() override;
  void add_address(const std::string& adapter, const std::string& address, int prefix) override;
  void remove_address(const std::string& adapter, const std::string& address, int prefix) override;
  platform::AddressState address_state(const std::string& adapter,
                                       const std::string& address) override;

 private:
  std::filesystem::path fixture_;
};

}  // namespace zivora::testing
