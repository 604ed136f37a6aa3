/*
 * Tells whether a host is starting or running by trying to take its lock files without waiting: a
 * lock that cannot be taken counts as held.
 */
#include "shared/host_control/host_contract.h"

#include <thread>

#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "shared/host_control/local_request.h"

namespace zivora::host_control {

namespace {

// One attempt, which takes and releases a free lock.
bool lock_free(const std::filesystem::path& lock) {
  try {
    // The named variable keeps the lock until the function returns. Failures other than
    // IdentityError pass to the caller.
    const auto probe = identity::file_lock(lock, std::chrono::seconds(0));
    return true;
  } catch (const identity::IdentityError&) {
    return false;
  }
}

}  // namespace

bool host_starting(const std::filesystem::path& config_path) {
  const std::filesystem::path lock = config_path.parent_path() / kHostStartLock;
  std::error_code missing;
  // The existence test comes first so that a missing file is never handed to file_lock. An error
  // while testing counts as missing.
  return std::filesystem::exists(lock, missing) && !lock_free(lock);
}

bool host_running(const json::Value& config) {
  const std::filesystem::path lock = data_folder(config) / "desktop-host.lock";
  // A free lock answers at once; a positive answer costs the 250 ms pause.
  if (lock_free(lock)) return false;
  std::this_thread::sleep_for(kSecondLook);
  return !lock_free(lock);
}

}  // namespace zivora::host_control
