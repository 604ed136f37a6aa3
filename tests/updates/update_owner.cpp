/*
 * Gives the update manager's tests an owner with a real folder, configuration file and SQLite
 * database. The configuration is an immutable snapshot behind a mutex, which saving replaces;
 * sessions and clips are single rows that the tests rewrite.
 */
#include "update_owner.h"

#include <fstream>
#include <sstream>

#include "contract/identity/atomic_json.h"

namespace zivora::testing {
namespace fs = std::filesystem;

TestOwner::TestOwner(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder / "data");
  // The leading underscore marks a value kept in memory only.
  config_ = std::make_shared<const json::Value>(json::Value{
      {"dataDir", (folder / "data").string()}, {"_configPath", (folder / "config.json").string()}});
  sqlite::Connection connection = connect();
  connection.exec(
      "CREATE TABLE IF NOT EXISTS sessions (id INTEGER PRIMARY KEY, status TEXT);"
      "CREATE TABLE IF NOT EXISTS clips (id INTEGER PRIMARY KEY, status TEXT);");
}

// The lock covers just the pointer copy; a snapshot already handed out does not change when
// another is saved.
std::shared_ptr<const json::Value> TestOwner::config() const {
  std::lock_guard guard(config_mutex_);
  return config_;
}

void TestOwner::save_config(const std::function<void(json::Value&)>& change) {
  json::Value next = *config();
  change(next);
  json::Value file = json::Value::object();
  for (const auto& [key, value] : next.items())
    if (!key.starts_with("_")) file[key] = value;
  // Written before the new snapshot is published, so a failed write leaves the old configuration
  // in force.
  identity::atomic_json(folder_ / "config.json", file);
  std::lock_guard guard(config_mutex_);
  config_ = std::make_shared<const json::Value>(std::move(next));
}

sqlite::Connection TestOwner::connect() const {
  return sqlite::Connection::open(folder_ / "data" / "zud.avorir");
}

void TestOwner::set_session(const std::string& status) {
  // Earlier rows are deleted, leaving one status.
  connect().exec("DELETE FROM sessions; INSERT INTO sessions (status) VALUES ('" + status + "')");
}

void TestOwner::set_clip(const std::string& status) {
  connect().exec("DELETE FROM clips; INSERT INTO clips (status) VALUES ('" + status + "')");
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zivora::testing
