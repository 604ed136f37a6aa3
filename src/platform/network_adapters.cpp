/*
 * Reads interfaces, addresses and routes from the kernel and has the `ip` program change or check
 * a single address. An inventory joins three sources by interface name: the Interfaces snapshot,
 * the files under /sys/class/net and the gateways parsed from the route table. Adding and removing
 * share change(), which turns a timeout or a failed exit into an OsError. Separately,
 * PolkitElevation starts a command, through pkexec unless already root, and holds the run to one
 * deadline while it collects the output. The process-wide adapters object sits in
 * chosen_adapters(), which is read and replaced without a lock.
 */
#include "platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/errors.h"
#include "platform/kernel_text.h"
#include "platform/process.h"

namespace zivora::platform {
namespace fs = std::filesystem;
namespace {

// The elevated side writes one short JSON line; more is not its output.
constexpr std::size_t kMostOutputBytes = 4096;
// pkexec's own exit codes: the user dismissed the prompt, or the rights were
// not granted.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
const fs::path kNetClass = "/sys/class/net";

// The value after DEVTYPE= in the interface's uevent file: "DEVTYPE=wlan" gives "wlan", the prefix
// being 8 characters long. A file that is missing or has no such line gives an empty string, which
// inventory() requires of a wired adapter.
std::string uevent_devtype(const std::string& name) {
  std::ifstream in(kNetClass / name / "uevent");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  return {};
}

// The caller must have checked that the family is AF_INET; the cast does not.
std::string dotted(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {};
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return text;
}

int prefix_of(const sockaddr* mask) {
  if (!mask) return 32;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(mask);
  return std::popcount(ntohl(v4->sin_addr.s_addr));
}

// A snapshot taken in the constructor. getifaddrs can list an interface several times, once per
// address, so items of the same name are merged into one entry; an interface without IPv4 keeps an
// entry with no addresses.
struct Interfaces {
  struct Entry {
    std::string name;
    unsigned flags = 0;
    std::vector<AdapterAddress> addresses;
  };
  std::vector<Entry> entries;  // in the kernel's order

  Interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw OsError("cannot list the network interfaces");
    for (ifaddrs* item = list; item; item = item->ifa_next) {
      auto entry = std::find_if(entries.begin(), entries.end(),
                                [&](const Entry& e) { return e.name == item->ifa_name; });
      if (entry == entries.end()) {
        entries.push_back({item->ifa_name, item->ifa_flags, {}});
        entry = std::prev(entries.end());
      }
      // An interface can be listed with no address at all, so the pointer is tested before the
      // family.
      if (item->ifa_addr && item->ifa_addr->sa_family == AF_INET)
        entry->addresses.push_back({dotted(item->ifa_addr), prefix_of(item->ifa_netmask)});
    }
    freeifaddrs(list);
  }
};

// Tries the usual places in turn and falls back to the bare name when none of them is executable.
std::string ip_program() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "ip";
}

void change(const std::string& verb, const std::string& adapter, const std::string& address,
            int prefix) {
  const RunResult result = run(
      {ip_program(), "-4", "address", verb, address + "/" + std::to_string(prefix), "dev", adapter},
      kAddressChangeLimit);
  if (result.timed_out) throw OsError("the address change did not end in time");
  if (result.exit_code != 0) throw OsError("ip address " + verb + " failed: " + result.stderr_tail);
}

// Kills a run past its deadline. A child that pkexec has made root refuses
// our signals, but it stops by itself at the deadline, at worst after an
// add and its undo have each hung to their limit: waiting that long lets it
// be reaped.
void end_run(Process& child) {
  try {
    child.kill_group();
  } catch (const OsError&) {
    // Twice the limit is 6 seconds. The outcome is not looked at, since run() reports TimedOut
    // either way.
    child.wait_for(2 * kAddressChangeLimit);
  }
}

// Built on first use and returned by reference, so that use_network_adapters() can replace the
// pointer in place. computer_network_adapters() hands out a copy, which keeps an earlier object
// alive for whoever still holds it.
std::shared_ptr<NetworkAdapters>& chosen_adapters() {
  static std::shared_ptr<NetworkAdapters> chosen = std::make_shared<KernelNetworkAdapters>();
  return chosen;
}

}  // namespace

std::shared_ptr<NetworkAdapters> computer_network_adapters() { return chosen_adapters(); }

void use_network_adapters(std::shared_ptr<NetworkAdapters> adapters) {
  chosen_adapters() = std::move(adapters);
}

// Depends on the name alone, so the same name gives the same identifier in every run; a different
// prefix or hash would change the identifiers. Of the 32 digest bytes the first 16 are used.
std::string adapter_id(const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string input = "network-adapter:" + name;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x80);  // version 8: name-based
  // The two top bits become 10, the UUID variant: 0xFF turns into 0xBF.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of a UUID.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

// Keeps the routes whose destination and mask are both zero and whose flags have the up and
// gateway bits, so "0003" passes and "0001" does not. A row that is too short or has an unreadable
// number is skipped and the rest still count. An interface with two default routes yields two
// pairs, in table order.
std::vector<std::pair<std::string, std::string>> default_gateways(const std::string& route_table) {
  std::vector<std::pair<std::string, std::string>> gateways;
  std::istringstream lines(route_table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refcount, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refcount >> use >> metric >> mask))
      continue;
    unsigned long flag_bits = 0;
    try {
      flag_bits = std::stoul(flags, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    constexpr unsigned long kUp = 0x1, kGateway = 0x2;
    if (destination != "00000000" || mask != "00000000" || !(flag_bits & kUp) ||
        !(flag_bits & kGateway))
      continue;
    std::uint32_t raw = 0;
    try {
      raw = static_cast<std::uint32_t>(std::stoul(gateway, nullptr, 16));
    } catch (const std::exception&) {
      continue;
    }
    // On a little-endian machine "0101A8C0" is read as 0x0101A8C0, whose bytes lie in memory as C0
    // A8 01 01, that is 192.168.1.1. A byte swap here would reverse the address.
    in_addr next_hop{};
    next_hop.s_addr = raw;  // the table holds it in network order, written as a host number
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &next_hop, text, sizeof text);
    gateways.emplace_back(name, text);
  }
  return gateways;
}

std::vector<AdapterRow> KernelNetworkAdapters::inventory() {
  const Interfaces interfaces;
  std::ifstream routes_file("/proc/net/route");
  std::stringstream routes;
  // If the route table cannot be opened the text stays empty, and the adapters are listed without
  // gateways.
  routes << routes_file.rdbuf();
  const auto gateways = default_gateways(routes.str());

  std::vector<AdapterRow> rows;
  for (const auto& entry : interfaces.entries) {
    const bool up = (entry.flags & IFF_UP) && (entry.flags & IFF_RUNNING);
    // The device entry leads to the hardware behind an interface; virtual ones such as bridges and
    // tunnels lack it.
    const bool physical = fs::exists(kNetClass / entry.name / "device");
    if (!up || !physical || (entry.flags & IFF_LOOPBACK)) continue;
    const std::string devtype = uevent_devtype(entry.name);
    AdapterRow row;
    row.id = adapter_id(entry.name);
    row.name = entry.name;
    row.wireless = fs::exists(kNetClass / entry.name / "wireless") ||
                   fs::exists(kNetClass / entry.name / "phy80211") || devtype == "wlan" ||
                   devtype == "wwan";
    // Wi-Fi adapters report link type 1 (Ethernet) too, so the wireless test has to come first. An
    // adapter that fails both tests is still listed, with neither flag set.
    row.wired =
        !row.wireless && first_line(kNetClass / entry.name / "type") == "1" && devtype.empty();
    row.addresses = entry.addresses;
    for (const auto& [name, next_hop] : gateways)
      if (name == entry.name) row.gateways.push_back(next_hop);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Applies none of the filters of inventory(), so interfaces that are down count as well.
std::vector<std::string> KernelNetworkAdapters::all_ipv4_addresses() {
  const Interfaces interfaces;
  std::vector<std::string> addresses;
  for (const auto& entry : interfaces.entries)
    for (const auto& address : entry.addresses) addresses.push_back(address.ip);
  return addresses;
}

void KernelNetworkAdapters::add_address(const std::string& adapter, const std::string& address,
                                        int prefix) {
  change("add", adapter, address, prefix);
}

void KernelNetworkAdapters::remove_address(const std::string& adapter, const std::string& address,
                                           int prefix) {
  change("del", adapter, address, prefix);
}

// Compares the address as text, so `address` must be plain dotted-decimal without a prefix length.
// Absent means that the listing was read and did not hold it; a listing that cannot be read throws
// instead.
AddressState KernelNetworkAdapters::address_state(const std::string& adapter,
                                                  const std::string& address) {
  const RunResult result =
      run({ip_program(), "-j", "-4", "address", "show", "dev", adapter}, kAddressChangeLimit);
  if (result.timed_out || result.exit_code != 0)
    throw OsError("cannot read the adapter's addresses");
  // With exceptions off, bad JSON yields a discarded value, which is not an array and so ends in
  // the OsError below.
  const auto listing = nlohmann::json::parse(result.stdout_text, nullptr, false);
  if (!listing.is_array()) throw OsError("unreadable address listing");
  for (const auto& link : listing) {
    if (!link.is_object() || !link.contains("addr_info") || !link["addr_info"].is_array()) continue;
    for (const auto& info : link["addr_info"]) {
      if (!info.is_object() || info.value("local", "") != address) continue;
      // Tested before tentative, so an entry that carries both marks counts as a duplicate.
      if (info.value("dadfailed", false)) return AddressState::Duplicate;
      if (info.value("tentative", false)) return AddressState::Tentative;
      return AddressState::Preferred;
    }
  }
  return AddressState::Absent;
}

// For an ordinary user the command becomes `pkexec <program> --service wired-camera-network`;
// run() appends its arguments after that.
PolkitElevation PolkitElevation::of_program(const std::filesystem::path& program) {
  std::vector<std::string> command = {program.string(), "--service",
                                      std::string(kWiredChangeService)};
  // pkexec takes the program by its absolute path.
  if (geteuid() != 0) command.insert(command.begin(), "pkexec");
  return PolkitElevation(std::move(command));
}

PolkitElevation::PolkitElevation(std::vector<std::string> command) : command_(std::move(command)) {}

ElevatedRun PolkitElevation::run(const std::vector<std::string>& arguments,
                                 std::chrono::system_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // Counted on the monotonic clock from here, so that a clock set meanwhile
  // neither stretches nor cuts the run.
  const auto end =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::system_clock::now());
  // The time left, cut to whole milliseconds and never negative, so a passed deadline reads as
  // exactly zero, which the loop below tests for.
  const auto left = [&] {
    return std::max(milliseconds::zero(), std::chrono::duration_cast<milliseconds>(
                                              end - std::chrono::steady_clock::now()));
  };

  std::vector<std::string> argv = command_;
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  SpawnOptions options;
  options.out = Redirect::pipe();
  options.err = Redirect::null();
  // A group of its own is what lets end_run() signal the child's group without touching this
  // process.
  options.new_process_group = true;
  Process child = Process::spawn(argv, options);

  ElevatedRun result;
  std::array<char, 1024> buffer;
  while (true) {
    if (left() == milliseconds::zero()) {
      end_run(child);
      return {ElevatedRun::End::TimedOut, {}};
    }
    // An empty result means that nothing came in time, and the next pass checks the deadline; zero
    // bytes mean the end of the output.
    const auto read = child.read_stdout(buffer, left());
    if (!read) continue;
    if (*read == 0) break;
    // Output past the limit is still read, so that the child never blocks on a full pipe, but it
    // is dropped. The size is tested before appending, so the text can reach 4095 + 1024 = 5119
    // bytes.
    if (result.output.size() < kMostOutputBytes) result.output.append(buffer.data(), *read);
  }
  // The end of the output does not prove that the child has exited, so its exit is awaited with
  // what remains of the same deadline.
  const auto status = child.wait_for(left());
  if (!status) {
    end_run(child);
    return {ElevatedRun::End::TimedOut, {}};
  }
  // The command itself could exit with 126 or 127, so these codes count as a refusal only when
  // nothing was printed. Other exit codes are reported as Finished, and the caller has only the
  // output to judge by.
  if (result.output.empty() && (*status == kPkexecDismissed || *status == kPkexecNotAuthorized))
    result.end = ElevatedRun::End::Refused;
  return result;
}

}  // namespace zivora::platform
