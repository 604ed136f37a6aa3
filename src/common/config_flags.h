#pragma once
// The configuration's desktop switches and the ports of the table's own
// services, read one way by every reader, so that a value turns the desktop
// routes, the managed LAN listener and the share links' address on or off
// together, and the port a service listens on is the port its supervisor
// probes and its neighbours call.
#include <cstdint>

#include "common/json.h"

namespace zivora {

// A desktop installation: the truth of `desktopMode` (json::truthy), off
// when absent.
bool desktop_mode(const json::Value& config);

// Whether the LAN listener and the share links follow the computer's
// address: the truth of `desktopManagedNetwork` when present (off included),
// else desktop_mode.
bool managed(const json::Value& config);

// `port` (the table server), `replayPort` (the replay service) and
// `gatewayPort` (the table-screen gateway): a number or its decimal text,
// 8765, 8766 and 8775 when absent; "" reads as 0, a port the system chooses.
// TypeError for anything else.
std::uint16_t table_port(const json::Value& config);
std::uint16_t replay_port(const json::Value& config);
std::uint16_t gateway_port(const json::Value& config);

}  // namespace zivora
