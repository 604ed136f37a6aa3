#pragma once
// The computer's network adapters as the wired camera setup needs them: the
// physical adapters that are up with their IPv4 addresses and default
// gateways, and the one change the system ever makes, adding (or taking
// back) a static IPv4 address on one adapter, with the rights that needs.
#include <stdexcept>
#include <string>
#include <vector>

namespace zivora::platform {

struct AdapterAddress {
  std::string ip;  // dotted-decimal
  int prefix = 0;
};

// One physical adapter that is up.
struct AdapterRow {
  std::string id;         // a stable identifier in UUID form
  std::string name;       // the name the operator sees
  bool wired = false;     // physical Ethernet
  bool wireless = false;  // Wi-Fi or mobile broadband
  std::vector<AdapterAddress> addresses;
  std::vector<std::string> gateways;  // next hops of its IPv4 default routes
  bool dhcp = false;                  // DHCP on; false when it cannot be told
};

// How an address just added stands.
enum class AddressState { Absent, Tentative, Preferred, Duplicate };

// The user or the system's policy refused the rights for a change.
class ElevationRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NetworkAdapters {
 public:
  virtual ~NetworkAdapters() = default;
  // The physical adapters that are up, in the system's order. Throws OsError.
  virtual std::vector<AdapterRow> inventory() = 0;
  // Every IPv4 address of every interface, loopback and virtual ones too.
  virtual std::vector<std::string> all_ipv4_addresses() = 0;
  // Adds or removes address/prefix on the named adapter, directly when this
  // process may, else through the system's elevation prompt. Throws
  // ElevationRefused when the rights are refused, OsError for other failures.
  virtual void add_address(const std::string& adapter, const std::string& address, int prefix) = 0;
  virtual void remove_address(const std::string& adapter, const std::string& address,
                              int prefix) = 0;
  virtual AddressState address_state(const std::string& adapter, const std::string& address) = 0;
};

// The kernel's view: interfaces and addresses from getifaddrs, physical,
// wired and wireless from /sys/class/net, gateways from /proc/net/route, and
// changes through `ip` (as root directly, otherwise through pkexec, never
// through a shell).
class KernelNetworkAdapters : public NetworkAdapters {
 public:
  std::vector<AdapterRow> inventory() override;
  std::vector<std::string> all_ipv4_addresses() override;
  void add_address(const std::string& adapter, const std::string& address, int prefix) override;
  void remove_address(const std::string& adapter, const std::string& address, int prefix) override;
  AddressState address_state(const std::string& adapter, const std::string& address) override;
};

// The identifier of an adapter name: a UUID made from its SHA-256.
std::string adapter_id(const std::string& name);

// The default-route gateways by interface in a /proc/net/route text.
std::vector<std::pair<std::string, std::string>> default_gateways(const std::string& route_table);

}  // namespace zivora::platform
