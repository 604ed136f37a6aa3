#pragma once
// The TLS identity of one table or Center on the venue's LAN: one RSA key
// that lives as long as its file, and short-lived self-signed certificates
// from it, one per local IPv4 address a listener serves. Peers and the
// central authority know the device by the key's pin (the SHA-256 of its
// SubjectPublicKeyInfo), the same across restarts and certificates.
//
// The private key reaches the disk only sealed by the owner's protector;
// the TLS listener gets it as PEM in memory.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "common/json.h"
#include "contract/identity/protect.h"
#include "platform/mutex.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zivora::contract {

class DeviceTLS {
 public:
  // Loads the identity file at `path`, or makes a new 2048-bit key and
  // writes {"certificates": {}, "private": <sealed>} when there is none,
  // under the lock file beside it ("tls.json" → "tls.lock"). A damaged file
  // is never replaced: its error passes on (the lock's IdentityError, the
  // Faults of parse and unb64, the protector's error, or InvalidValue for
  // bytes that are no RSA private key).
  DeviceTLS(std::filesystem::path path, const identity::Protector& protector);
  ~DeviceTLS();
  DeviceTLS(const DeviceTLS&) = delete;
  DeviceTLS& operator=(const DeviceTLS&) = delete;

  // A certificate for the IPv4 `address` (PEM) that is valid now and carries
  // the identity's key: the stored one while it qualifies, else a new one,
  // stored and written. Throws InvalidValue "Dirección TLS fuera de la red
  // local" for an address off the local network (nothing changes then) and
  // "Dirección TLS no válida" for a text that is no IP address.
  std::string certificate(const std::string& address) EXCLUDES(mutex_);

  // The certificate for `address` with the private key, both PEM, for a TLS
  // 1.2+ listener of the shared server; remembers the certificate as
  // public_certificate(). Errors as certificate().
  http::TlsIdentity context(const std::string& address) EXCLUDES(mutex_);

  const std::filesystem::path& path() const { return path_; }
  // 64 lowercase hex digits: SHA-256 of the key's DER SubjectPublicKeyInfo.
  const std::string& pin() const { return pin_; }
  // The certificate of the last context() built; none before the first.
  std::optional<std::string> public_certificate() const EXCLUDES(mutex_);

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
  };

  const std::filesystem::path path_;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
  std::string pin_;

  // Guards the file's object, its writes, and the certificate last served:
  // the start-up and the LAN listener's thread may ask at once.
  mutable platform::Mutex mutex_;
  json::Value saved_ GUARDED_BY(mutex_);
  std::optional<std::string> public_certificate_ GUARDED_BY(mutex_);
};

}  // namespace zivora::contract
