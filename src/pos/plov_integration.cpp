/*
 * Builds the table's identity record from the store's configuration, build constants and a server
 * identifier kept in the store. Construction reads or creates the identifier, so info() afterwards
 * needs only the configuration.
 */
#include "pos/plov_integration.h"

#include <mutex>

#include "app/build_constants.h"
#include "common/random.h"
#include "sessions/store.h"

namespace zivora::pos {
namespace {

constexpr std::uint16_t kDefaultPort = 8765;

// Written once: a later start finds the row and keeps its identifier.
std::string stored_server_id(sessions::Store& store) {
  return store.db([](sqlite::Connection& db) {
    // A new uuid4() is made on each call, but OR IGNORE drops it when the key already has its row,
    // so the identifier must come from the SELECT.
    db.execute("INSERT OR IGNORE INTO rur_settings VALUES(?,?)", "plovServerId", uuid4());
    return db.query_one("SELECT value FROM rur_settings WHERE key='plovServerId'")
        ->get<std::string>(0);
  });
}

}  // namespace

PlovIntegration::PlovIntegration(sessions::Store& store)
    : store(store), server_id(stored_server_id(store)) {}

json::Value PlovIntegration::info(std::uint16_t port) const {
  const auto config = store.config();
  const json::Value table_id = config->at("tableId");
  json::Value configured_port = kDefaultPort;
  if (const auto found = config->find("port"); found != config->end()) configured_port = *found;
  json::Value record = json::Value::object();
  record["product"] = app::PRODUCT;
  record["protocolVersion"] = 1;
  record["serverId"] = server_id;
  record["tableId"] = table_id;
  record["version"] = app::VERSION;
  // Port 0 means none was given: info(9000) reports 9000, info() the configured value or 8765.
  record["port"] = port != 0 ? json::Value(port) : configured_port;
  return record;
}

}  // namespace zivora::pos
