#pragma once
// What the device's two key files share: their lock file and their reading.
#include <filesystem>
#include <string>

#include "contract/identity/file_lock.h"

namespace zivora::contract {

// The lock file beside a key file: its extension replaced by ".lock"
// ("device.json" → "device.lock"), appended to a name without one.
std::filesystem::path lock_path(std::filesystem::path key_file);

// Takes the key file's lock with file_lock's default wait.
[[nodiscard]] identity::FileLockGuard lock_key_file(const std::filesystem::path& key_file);

}  // namespace zivora::contract
