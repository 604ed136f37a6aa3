#include "setup/setup_fixture.h"

#include "assembly/sessions/store.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "support/temp_dir.h"
#include "table/setup/desktop_setup.h"

namespace zivora::testing {
namespace fs = std::filesystem;

std::string utf16(const std::string& text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  const auto put = [&](unsigned unit) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  };
  const auto points = code_points(text);
  for (char32_t c : *points) {
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return bytes;
}

std::vector<platform::AdapterRow> SharedAdapters::inventory() {
  std::lock_guard guard(lock);
  return fake_->inventory();
}
std::vector<std::string> SharedAdapters::all_ipv4_addresses() {
  std::lock_guard guard(lock);
  return fake_->all_ipv4_addresses();
}
void SharedAdapters::add_address(const std::string& adapter, const std::string& address,
                                 int prefix) {
  std::lock_guard guard(lock);
  fake_->add_address(adapter, address, prefix);
}
void SharedAdapters::remove_address(const std::string& adapter, const std::string& address,
                                    int prefix) {
  std::lock_guard guard(lock);
  fake_->remove_address(adapter, address, prefix);
}
platform::AddressState SharedAdapters::address_state(const std::string& adapter,
                                                     const std::string& address) {
  std::lock_guard guard(lock);
  return fake_->address_state(adapter, address);
}

SetupTable::SetupTable(const json::Value& extra) {
  json::Value config = {{"desktopMode", true}, {"desktopConfigured", false}};
  for (const auto& [key, value] : extra.items()) config[key] = value;
  auto platform = std::make_shared<setup::SetupPlatform>();
  platform->adapters = shared;
  platform->elevation = std::make_shared<SharedElevation>(*shared, *elevation);
  platform->usb_cameras = [] { return std::vector<std::string>{"Cámara HD", "Cámara trasera"}; };
  platform->open_folder = [windows = windows](const fs::path& folder) {
    std::lock_guard guard(windows->lock);
    if (windows->fail) throw OsError("no file manager");
    windows->opened.push_back(folder);
  };
  // A stand-in seal: what is sealed is not what these tests look at.
  platform->protector = [](std::string_view value, bool) { return "sealed:" + std::string(value); };
  // The configuration file lies in the temporary folder, named only once
  // that folder exists.
  table_ = std::make_unique<TableFixture>(
      config, [platform](sessions::StoreOptions& options) { options.setup_platform = platform; });
  config_path_ = table_->dir().path() / "state" / "config.json";
  store().update_config(
      [&](json::Value& loaded) { loaded["_configPath"] = config_path_.string(); });
  json::Value on_disk = *store().config();
  on_disk.erase("_configPath");
  write_file(config_path_, on_disk.dump());
}

json::Value SetupTable::config_file() const { return json::Value::parse(read_file(config_path_)); }

RawAnswer SetupTable::get(const std::string& route, const std::string& host) const {
  RawRequest request{
      .method = "GET", .target = "/api/v1/desktop/" + route, .headers = table_->bearer()};
  if (!host.empty()) request.host = host;
  return table_->send(request);
}

RawAnswer SetupTable::post(const std::string& route, const json::Value& body) const {
  return table_->send({.method = "POST",
                       .target = "/api/v1/desktop/" + route,
                       .headers = table_->bearer(),
                       .body = body.dump()});
}

void SetupTable::add_session(const std::string& sid, const std::string& status,
                             const std::string& table) {
  store().db([&](sqlite::Connection& db) {
    db.execute(
        "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) "
        "VALUES(?,?,?,'{}',?,'2026-01-01T00:00:00+00:00')",
        sid, table, "occ-" + sid, status);
  });
}

std::string error_of(const RawAnswer& answer) {
  try {
    return answer.json().at("error");
  } catch (const std::exception&) {
    return "<" + std::to_string(answer.status) + "> " + answer.body;
  }
}

}  // namespace zivora::testing
