#pragma once
// The contract primitives that the device's keys, clock and power watch
// use: the encodings, strict reading, the schema check, the contract's
// error and its signed envelopes. Their definitions live with the contract
// encodings; only what this part of the folder calls is declared here.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zivora::contract {

// The contract's error: an HTTP status, an upper-case code, an English
// message and any further named values; printed as code + ": " + message.
class Fault : public std::runtime_error {
 public:
  Fault(int status, std::string code, std::string message,
        json::Value details = json::Value::object())
      : std::runtime_error(code + ": " + message),
        status_(status),
        code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}

  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const json::Value& details() const { return details_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
  json::Value details_;
};

inline void require(bool condition, int status, const std::string& code,
                    const std::string& message) {
  if (!condition) throw Fault(status, code, message);
}

// base64url without padding.
std::string b64(std::string_view bytes);
// Exactly the b64 outputs of at most 131072 characters; anything else is
// Fault 401 "UNAUTHENTICATED" "Invalid encoding".
std::string unb64(std::string_view text);
// A random version-4 UUID, 36 characters.
std::string uid();
// One strict JSON value, or Fault 422 "INVALID_ARGUMENT" "Invalid JSON".
json::Value parse(std::string_view data);
// Fault 422 "INVALID_ARGUMENT" "Message does not match <name>".
void validate(std::string_view name, const json::Value& value);

// An Ed25519 signing key with its key id.
class Key {
 public:
  // A fresh key pair from the cryptographic random source.
  explicit Key(std::string kid);
  virtual ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const std::string& kid() const { return kid_; }
  // {"key_id", "alg": "Ed25519", "public_key": b64 of the raw 32 bytes}.
  json::Value public_record() const;
  // The signed envelope {"protected", "payload", "signature"} of a payload
  // with a text member "kind".
  json::Value sign(const json::Value& payload) const;

 protected:
  // A kept key from its 32 raw private bytes; throws InvalidValue for any
  // other length.
  Key(std::string kid, std::string_view raw_private);
  // The 32 raw private bytes, for a key kept sealed on disk.
  std::string raw_private() const;

 private:
  std::string kid_;
  EVP_PKEY* key_;
};

// The payload of an envelope signed by `public_record`'s key for `kind`;
// every refusal is a Fault.
json::Value verify(const json::Value& document, const json::Value& public_record,
                   std::string_view kind);

}  // namespace zivora::contract
