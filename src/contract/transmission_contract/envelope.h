#pragma once
// Signed envelopes of the transmission contract: {"protected", "payload",
// "signature"}, Ed25519 over the protected header and the RFC 8785 payload.
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zivora::contract {

// An Ed25519 signing key named by its key id. The private half stays in
// memory; a subclass that keeps it on disk reads it through raw_private.
// Immutable after construction, so any thread may sign with it.
class Key {
 public:
  // A new key pair from the cryptographic random source.
  explicit Key(std::string kid);
  virtual ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const std::string& kid() const { return kid_; }
  // {"key_id", "alg": "Ed25519", "public_key": b64 of the 32 raw bytes}.
  json::Value public_record() const;
  // The envelope of `payload`, an object with a text "kind" inside the RFC
  // 8785 domain; anything else is InvalidValue. Deterministic.
  json::Value sign(const json::Value& payload) const;
  // The raw 64-byte Ed25519 signature of exactly these bytes.
  std::string sign_bytes(std::string_view message) const;

 protected:
  // A key from its 32 raw private bytes.
  Key(std::string kid, std::string_view raw_private);
  std::string raw_private() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::string kid_;
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// Whether `signature` (raw bytes) is the Ed25519 signature of `message` by
// the 32-byte public key `raw_public`; false for keys or signatures of
// another length.
bool ed25519_verifies(std::string_view raw_public, std::string_view message,
                      std::string_view signature);

// The payload of `document` when it is an envelope of `kind` signed by the
// key of `public_record`: an independent copy. Every refusal is a Fault:
// schema and JSON mismatches 422, encodings, header, kind and signature 401.
// A schema file that failed to load surfaces as its own error.
json::Value verify(const json::Value& document, const json::Value& public_record,
                   std::string_view kind);

}  // namespace zivora::contract
