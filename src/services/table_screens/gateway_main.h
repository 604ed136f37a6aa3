#pragma once
// The entry of the "gateway" service: loads the table's configuration,
// listens on `gatewayHost`:`gatewayPort`, prepares the data folder, prints
// its start-up line and serves until interrupted.
#include <cstdint>
#include <string>

#include "common/json.h"

namespace zivora::table_screens {

// Reads `--config` from the command line the entry point left; ends the
// process only by throwing ExitRequest (usage: status 2, help: status 0).
void main();

// `gatewayHost` as stored, "0.0.0.0" when absent.
std::string gateway_host(const json::Value& config);

// "Pantalla de mesa: puerto <port>"
std::string banner(std::uint16_t port);

}  // namespace zivora::table_screens
