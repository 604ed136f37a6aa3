#pragma once
// A desktop table for the setup's tests: desktop mode, a configuration file
// of its own, a legal bundle in the program folder, a stand-in network and
// a stand-in folder window.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/fake_adapters.h"
#include "common/json.h"
#include "support/legal_fixture.h"
#include "table_api/table_fixture.h"

namespace zivora::testing {

// UTF-16 bytes of a UTF-8 text, little-endian with a byte-order mark unless
// `big_endian`.
std::string utf16(const std::string& text, bool big_endian = false);

// The stand-in adapters as the setup reaches them: from request threads and
// from its change worker at once, so one lock serializes every use.
class SharedAdapters : public platform::NetworkAdapters {
 public:
  explicit SharedAdapters(std::shared_ptr<FakeAdapters> fake) : fake_(std::move(fake)) {}
  std::vector<platform::AdapterRow> inventory() override;
  std::vector<std::string> all_ipv4_addresses() override;
  void add_address(const std::string& adapter, const std::string& address, int prefix) override;
  void remove_address(const std::string& adapter, const std::string& address, int prefix) override;
  platform::AddressState address_state(const std::string& adapter,
                                       const std::string& address) override;
  std::recursive_mutex lock;

 private:
  std::shared_ptr<FakeAdapters> fake_;
};

class SharedElevation : public platform::Elevation {
 public:
  SharedElevation(SharedAdapters& shared, FakeElevation& inner) : shared_(shared), inner_(inner) {}
  platform::ElevatedRun run(const std::vector<std::string>& arguments,
                            std::chrono::system_clock::time_point deadline) override {
    std::lock_guard guard(shared_.lock);
    return inner_.run(arguments, deadline);
  }

 private:
  SharedAdapters& shared_;
  FakeElevation& inner_;
};

// The folders the setup asked to show, and whether it should fail.
struct FolderWindows {
  std::mutex lock;
  std::vector<std::filesystem::path> opened;
  bool fail = false;
};

class SetupTable {
 public:
  explicit SetupTable(const json::Value& extra = json::Value::object());

  TableFixture& table() { return *table_; }
  sessions::Store& store() { return table_->store(); }
  const std::filesystem::path& config_path() const { return config_path_; }
  std::filesystem::path legal() const { return table_->root() / "legal"; }
  json::Value config_file() const;

  // A desktop route from this computer with the administrator token.
  RawAnswer get(const std::string& route, const std::string& host = "") const;
  RawAnswer post(const std::string& route, const json::Value& body) const;

  // A session row of the table database in that status.
  void add_session(const std::string& sid, const std::string& status,
                   const std::string& table = "mesa-01");

  std::shared_ptr<FakeAdapters> adapters = std::make_shared<FakeAdapters>();
  std::shared_ptr<FakeElevation> elevation = std::make_shared<FakeElevation>(*adapters);
  std::shared_ptr<FolderWindows> windows = std::make_shared<FolderWindows>();
  std::shared_ptr<SharedAdapters> shared = std::make_shared<SharedAdapters>(adapters);

 private:
  std::filesystem::path config_path_;
  std::unique_ptr<TableFixture> table_;
};

std::string error_of(const RawAnswer& answer);

}  // namespace zivora::testing
