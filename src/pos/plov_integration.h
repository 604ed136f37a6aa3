#pragma once
// The table's link with point-of-sale terminals. For now it holds the
// table's public identity: the server identifier that names this table
// server towards terminals and venue Centers, made once and kept in
// `rur_settings` under `plovServerId`.
#include <cstdint>
#include <string>

#include "common/json.h"

namespace zivora::sessions {
class Store;
}

namespace zivora::pos {

class PlovIntegration {
 public:
  // Needs `rur_settings`, so the Store builds it after `devices`.
  explicit PlovIntegration(sessions::Store& store);

  // The public identity record, members in this order: "product",
  // "protocolVersion" 1, "serverId", "tableId", "version", and "port" (the
  // given one, else the configuration's `port`, else 8765). Holds no
  // credential and changes nothing; fails with the JSON reader's
  // out-of-range error when the configuration has no `tableId`.
  json::Value info(std::uint16_t port = 0) const;

  sessions::Store& store;
  // Set once at construction.
  const std::string server_id;
};

}  // namespace zivora::pos
