#pragma once
// The two edges of the window in which the update worker replaces the
// program: proof that the previous table has ended, and the start and
// check of the table that follows it.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/json.h"

namespace zivora::update_worker {

// Returns once desktop-host.lock of the data folder was taken (within
// `lock_wait`) and released, nothing answers on the table server's port and
// no recording session is live in zud.avorir. IdentityError for the lock,
// UpdateError "El servidor sigue abierto; se canceló la instalación" or "Hay
// una sesión pendiente; se canceló la instalación", the database's error.
void wait_for_host(const json::Value& config, std::chrono::duration<double> lock_wait);

struct HostCheck {
  int tries = 90;
  std::chrono::milliseconds timeout{1000};
  std::chrono::milliseconds pause{300};
};

// Starts "host" of the installation folder, detached, its output appended
// to restart.log of the updates folder (unless a host runs already, which
// is then the one checked), then asks its table server which
// program runs until it reports `expected` (any version when empty), this
// build's update edition and, when this build has update keys, the signed
// updater. UpdateError for a wrong answer or none; the host runs on.
void start_host(const std::filesystem::path& install, const std::filesystem::path& config_path,
                const std::string& expected, const HostCheck& check = {});

}  // namespace zivora::update_worker
