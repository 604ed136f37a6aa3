#pragma once
// The configuration of an installed desktop table on free loopback ports,
// with no network management, discovery or replay service to wait for.
#include <cstdint>

#include "common/json.h"
#include "support/loopback_port.h"

namespace zivora::testing {

inline json::Value desktop_table_config(const std::string& token, std::uint16_t port) {
  return {{"apiToken", token},
          {"host", "127.0.0.1"},
          {"port", port},
          {"replayHost", "127.0.0.1"},
          {"replayPort", unused_port()},
          {"gatewayHost", "127.0.0.1"},
          {"gatewayPort", unused_port()},
          {"tableId", "mesa-01"},
          {"source", "testsrc"},
          {"minimumFreeMB", 1},
          {"dataDir", "data"},
          {"desktopMode", true},
          {"desktopManagedNetwork", false},
          {"discoveryEnabled", false},
          {"replayEnabled", false}};
}

}  // namespace zivora::testing
