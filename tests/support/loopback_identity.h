#pragma once
// A TLS identity for a test's server on 127.0.0.1: a self-signed
// certificate naming that address, its key, and the pin of its key.
#include <string>

namespace zivora::testing {

struct LoopbackIdentity {
  std::string certificate_pem;
  std::string key_pem;
  std::string pin;  // "sha256//" + base64 of the SubjectPublicKeyInfo digest
};

// A new key and certificate at each call.
LoopbackIdentity make_loopback_identity();

}  // namespace zivora::testing
