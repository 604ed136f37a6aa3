#include "platform/trust/system_trust.h"

namespace zivora::platform {

const SystemTrust& system_trust() {
  // Debian's bundle of the authorities that ca-certificates maintains.
  static const SystemTrust trust{std::filesystem::path("/etc/ssl/certs/ca-certificates.crt"),
                                 std::nullopt};
  return trust;
}

}  // namespace zivora::platform
