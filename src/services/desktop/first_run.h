#pragma once
// The configuration file of a desktop table: written once with its
// first-run values, then only read here; and the LAN address it publishes.
#include <filesystem>

#include "common/json.h"

namespace zivora::desktop {

// Loads the configuration file, writing it first with the first-run values
// (and the "data" folder beside it) when it does not exist, all under
// `initialize.lock` beside it (10 s). An existing file is never changed.
json::Value initialize(const std::filesystem::path& config_path);

// When the installation follows the LAN address (`desktopManagedNetwork`,
// by default `desktopMode`), rewrites `lanHost` and `publicBaseUrl` in the
// file for the current address and returns the file loaded again;
// otherwise returns `config` untouched.
json::Value refresh_network(const std::filesystem::path& config_path, const json::Value& config);

}  // namespace zivora::desktop
