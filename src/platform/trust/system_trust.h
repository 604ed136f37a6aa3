#pragma once
// The operating system's store of trusted certificate authorities, as the
// HTTPS clients that "trust the system" use it: the certificate chain and
// the host name are checked against it before any pin of the caller's own.
//
// The delivered build reads the distribution's store. A test flavour of the
// program links its own definition of system_trust() in place of this one,
// whose store is the stand-ins' test authority alone.
#include <filesystem>
#include <optional>
#include <string>

namespace zivora::platform {

struct SystemTrust {
  // Exactly one is set: a PEM bundle file of the system's authorities, or
  // the whole store as PEM text.
  std::optional<std::filesystem::path> bundle;
  std::optional<std::string> pem;
};

// Read-only after start.
const SystemTrust& system_trust();

}  // namespace zivora::platform
