#pragma once
// An adapter inventory that a test sets up and whose changes it records, in
// place of the computer's own network, and an elevation that runs the
// elevated side of the change on it in-process.
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/network_adapters.h"
#include "shared/camera/camera_network.h"

namespace zivora::testing {

class FakeAdapters : public platform::NetworkAdapters {
 public:
  std::vector<platform::AdapterRow> rows;
  std::vector<std::string> other_addresses;  // of interfaces not in the inventory
  bool fail_inventory = false;
  bool fail_add = false;
  platform::AddressState state_after_add = platform::AddressState::Preferred;
  bool show_added = true;            // whether a later inventory shows the added address
  std::vector<std::string> changes;  // "add eth0 192.168.1.100/24", "del ..."

  std::vector<platform::AdapterRow> inventory() override {
    if (fail_inventory) throw OsError("inventory failed");
    return rows;
  }
  std::vector<std::string> all_ipv4_addresses() override {
    std::vector<std::string> all = other_addresses;
    for (const auto& row : rows)
      for (const auto& address : row.addresses) all.push_back(address.ip);
    return all;
  }
  void add_address(const std::string& adapter, const std::string& address, int prefix) override {
    changes.push_back("add " + adapter + " " + address + "/" + std::to_string(prefix));
    if (fail_add) throw OsError("add failed");
    if (!show_added) return;
    for (auto& row : rows)
      if (row.name == adapter) row.addresses.push_back({address, prefix});
  }
  void remove_address(const std::string& adapter, const std::string& address, int prefix) override {
    changes.push_back("del " + adapter + " " + address + "/" + std::to_string(prefix));
  }
  platform::AddressState address_state(const std::string&, const std::string&) override {
    return state_after_add;
  }
};

// Counts the consent prompts; between the user's consent and the elevated
// side a test may change the adapters or the arguments handed over.
class FakeElevation : public platform::Elevation {
 public:
  explicit FakeElevation(FakeAdapters& adapters) : adapters_(adapters) {}

  int prompts = 0;
  bool refuse = false;
  bool time_out = false;
  std::function<void(FakeAdapters&, std::vector<std::string>&)> after_consent;

  platform::ElevatedRun run(const std::vector<std::string>& arguments,
                            std::chrono::system_clock::time_point) override {
    ++prompts;
    if (refuse) return {platform::ElevatedRun::End::Refused, {}};
    std::vector<std::string> handed_over = arguments;
    if (after_consent) after_consent(adapters_, handed_over);
    const std::string output = camera::wired_change(adapters_, handed_over);
    if (time_out) return {platform::ElevatedRun::End::TimedOut, {}};
    return {platform::ElevatedRun::End::Finished, output};
  }

 private:
  FakeAdapters& adapters_;
};

inline platform::AdapterRow ethernet(std::string id, std::string name,
                                     std::vector<platform::AdapterAddress> addresses = {},
                                     std::vector<std::string> gateways = {}) {
  return {std::move(id),        std::move(name),     true, false,
          std::move(addresses), std::move(gateways), false};
}

inline platform::AdapterRow wifi(std::string id, std::string name,
                                 std::vector<platform::AdapterAddress> addresses = {},
                                 std::vector<std::string> gateways = {}) {
  return {std::move(id),        std::move(name),     false, true,
          std::move(addresses), std::move(gateways), true};
}

}  // namespace zivora::testing
