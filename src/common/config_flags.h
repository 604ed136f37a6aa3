#pragma once
// The configuration's desktop switches, read one way by every reader, so
// that a value turns the desktop routes, the managed LAN listener and the
// share links' address on or off together.
#include "common/json.h"

namespace zivora {

// A desktop installation: the truth of `desktopMode` (json::truthy), off
// when absent.
bool desktop_mode(const json::Value& config);

// Whether the LAN listener and the share links follow the computer's
// address: the truth of `desktopManagedNetwork` when present (off included),
// else desktop_mode.
bool managed(const json::Value& config);

}  // namespace zivora
