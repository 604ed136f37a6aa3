#include "shared/host_control/host_contract.h"

#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "shared/host_control/local_request.h"

namespace zivora::host_control {

bool host_running(const json::Value& config) {
  try {
    const auto probe =
        identity::file_lock(data_folder(config) / "desktop-host.lock", std::chrono::seconds(0));
    return false;
  } catch (const identity::IdentityError&) {
    return true;
  }
}

}  // namespace zivora::host_control
