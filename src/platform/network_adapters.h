#pragma once
// The computer's network adapters as the wired camera setup needs them: the
// physical adapters that are up with their IPv4 addresses and default
// gateways, the one change the system ever makes, adding (or taking back) a
// static IPv4 address on one adapter, and the elevated run that makes it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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

class NetworkAdapters {
 public:
  virtual ~NetworkAdapters() = default;
  // The physical adapters that are up, in the system's order. Throws OsError.
  virtual std::vector<AdapterRow> inventory() = 0;
  // Every IPv4 address of every interface, loopback and virtual ones too.
  virtual std::vector<std::string> all_ipv4_addresses() = 0;
  // Adds or removes address/prefix on the named adapter; this process needs
  // the rights for it (see Elevation). Throws OsError.
  virtual void add_address(const std::string& adapter, const std::string& address, int prefix) = 0;
  virtual void remove_address(const std::string& adapter, const std::string& address,
                              int prefix) = 0;
  virtual AddressState address_state(const std::string& adapter, const std::string& address) = 0;
};

// The kernel's view: interfaces and addresses from getifaddrs, physical,
// wired and wireless from /sys/class/net, gateways from /proc/net/route, and
// changes through `ip`, started directly (never through a shell), each run
// bounded by kAddressChangeLimit.
class KernelNetworkAdapters : public NetworkAdapters {
 public:
  std::vector<AdapterRow> inventory() override;
  std::vector<std::string> all_ipv4_addresses() override;
  void add_address(const std::string& adapter, const std::string& address, int prefix) override;
  void remove_address(const std::string& adapter, const std::string& address, int prefix) override;
  AddressState address_state(const std::string& adapter, const std::string& address) override;
};

// The adapters every part of this process works on: the kernel's, unless
// the program's entry put others in their place before any service began.
std::shared_ptr<NetworkAdapters> computer_network_adapters();
void use_network_adapters(std::shared_ptr<NetworkAdapters> adapters);

inline constexpr std::chrono::seconds kAddressChangeLimit{3};

// The hidden service of this executable that makes the wired change with
// administrator rights.
inline constexpr std::string_view kWiredChangeService = "wired-camera-network";

// How an elevated run ended.
struct ElevatedRun {
  enum class End {
    Finished,  // the elevated side ran and ended by itself
    Refused,   // the user or the system's policy refused the rights
    TimedOut,  // the deadline came first (an unanswered prompt included); the run was ended
  };
  End end = End::Finished;
  std::string output;  // the elevated side's standard output, when Finished
};

// Runs the wired change service with administrator rights: the user is asked
// once for the whole run, which must end by the deadline.
class Elevation {
 public:
  virtual ~Elevation() = default;
  // `arguments` follow the service name on the command line. Throws OsError
  // when the run cannot be started.
  virtual ElevatedRun run(const std::vector<std::string>& arguments,
                          std::chrono::system_clock::time_point deadline) = 0;
};

// A command run through pkexec (polkit's consent prompt) unless this process
// is root already, in which case no one is asked. Past the deadline the run
// is killed; a run pkexec has already made root cannot be killed by us and
// ends at the deadline by itself.
class PolkitElevation : public Elevation {
 public:
  // The wired change service of `program` (an absolute path).
  static PolkitElevation of_program(const std::filesystem::path& program);
  // `command` in place of the program and its service arguments, as given.
  explicit PolkitElevation(std::vector<std::string> command);
  ElevatedRun run(const std::vector<std::string>& arguments,
                  std::chrono::system_clock::time_point deadline) override;

 private:
  std::vector<std::string> command_;
};

// The identifier of an adapter name: a UUID made from its SHA-256.
std::string adapter_id(const std::string& name);

// The default-route gateways by interface in a /proc/net/route text.
std::vector<std::pair<std::string, std::string>> default_gateways(const std::string& route_table);

}  // namespace zivora::platform
