#include "support/fixture_adapters.h"

#include <algorithm>

#include "common/file_bytes.h"
#include "common/json.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"

namespace zivora::testing {
namespace {

json::Value read_fixture(const std::filesystem::path& path) {
  try {
    json::Value fixture = json::Value::parse(read_file_bytes(path));
    if (!fixture.is_object() || !fixture.value("adapters", json::Value()).is_array())
      throw OsError("adapter fixture without an \"adapters\" list: " + path.string());
    return fixture;
  } catch (const json::Value::exception& error) {
    throw OsError("adapter fixture " + path.string() + ": " + error.what());
  }
}

json::Value& adapter_named(json::Value& fixture, const std::string& name) {
  for (auto& row : fixture["adapters"])
    if (row.value("name", "") == name) return row;
  throw OsError("no adapter named " + name);
}

bool holds(const json::Value& row, const std::string& address) {
  const json::Value addresses = row.value("addresses", json::Value::array());
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const json::Value& entry) { return entry.value("ip", "") == address; });
}

}  // namespace

FixtureNetworkAdapters::FixtureNetworkAdapters(std::filesystem::path fixture)
    : fixture_(std::move(fixture)) {}

std::vector<platform::AdapterRow> FixtureNetworkAdapters::inventory() {
  const json::Value fixture = read_fixture(fixture_);
  std::vector<platform::AdapterRow> rows;
  try {
    for (const auto& entry : fixture.at("adapters")) {
      platform::AdapterRow row;
      row.name = entry.at("name").get<std::string>();
      row.id = entry.value("id", platform::adapter_id(row.name));
      row.wired = entry.value("wired", false);
      row.wireless = entry.value("wireless", false);
      row.dhcp = entry.value("dhcp", false);
      for (const auto& address : entry.value("addresses", json::Value::array()))
        row.addresses.push_back(
            {address.at("ip").get<std::string>(), address.at("prefix").get<int>()});
      row.gateways = entry.value("gateways", std::vector<std::string>{});
      rows.push_back(std::move(row));
    }
  } catch (const json::Value::exception& error) {
    throw OsError("adapter fixture " + fixture_.string() + ": " + error.what());
  }
  return rows;
}

std::vector<std::string> FixtureNetworkAdapters::all_ipv4_addresses() {
  std::vector<std::string> all;
  try {
    all = read_fixture(fixture_).value("otherAddresses", std::vector<std::string>{});
  } catch (const json::Value::exception& error) {
    throw OsError("adapter fixture " + fixture_.string() + ": " + error.what());
  }
  for (const auto& row : inventory())
    for (const auto& address : row.addresses) all.push_back(address.ip);
  return all;
}

void FixtureNetworkAdapters::add_address(const std::string& adapter, const std::string& address,
                                         int prefix) {
  json::Value fixture = read_fixture(fixture_);
  json::Value& row = adapter_named(fixture, adapter);
  if (holds(row, address)) throw OsError(adapter + " already holds " + address);
  if (!row["addresses"].is_array()) row["addresses"] = json::Value::array();
  row["addresses"].push_back({{"ip", address}, {"prefix", prefix}});
  identity::atomic_json(fixture_, fixture);
}

void FixtureNetworkAdapters::remove_address(const std::string& adapter, const std::string& address,
                                            int) {
  json::Value fixture = read_fixture(fixture_);
  json::Value& row = adapter_named(fixture, adapter);
  if (!holds(row, address)) throw OsError(adapter + " does not hold " + address);
  json::Value& addresses = row["addresses"];
  addresses.erase(
      std::remove_if(addresses.begin(), addresses.end(),
                     [&](const json::Value& entry) { return entry.value("ip", "") == address; }),
      addresses.end());
  identity::atomic_json(fixture_, fixture);
}

platform::AddressState FixtureNetworkAdapters::address_state(const std::string& adapter,
                                                             const std::string& address) {
  json::Value fixture = read_fixture(fixture_);
  return holds(adapter_named(fixture, adapter), address) ? platform::AddressState::Preferred
                                                         : platform::AddressState::Absent;
}

}  // namespace zivora::testing
