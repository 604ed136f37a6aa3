/*
 * Turns a JSON value into the bytes that get signed, and checks a signature against a key binding
 * record. The check runs from key to signature: decode and parse the public key, test its type and
 * size, match kind and keyId to it, then decode the signature and let OpenSSL verify it over the
 * message. The first step that fails ends the check by throwing one of two codes, so success is a
 * plain return.
 */
#include "contract/identity/verify.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "common/json_members.h"
#include "common/sha256.h"
#include "contract/identity/base64.h"
#include "contract/identity/identity_errors.h"

namespace zivora::identity {
namespace {

constexpr char kMismatch[] = "server_key_mismatch";
constexpr char kInvalidKey[] = "invalid_server_key";

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Reads a base64 member; every fault of it is a mismatch.
std::string decoded(const json::Value* value) {
  if (value == nullptr || !value->is_string()) throw VerificationError(kMismatch);
  try {
    return decode(value->get_ref<const std::string&>());
  } catch (const VerificationError&) {
    throw VerificationError(kMismatch);
  }
}

}  // namespace

std::string canonical(const json::Value& value) { return json::compact_canonical(value); }

void verify_machine(const json::Value& binding, std::string_view message,
                    std::string_view signature) {
  if (!binding.is_object()) throw VerificationError(kMismatch);
  const std::string der = decoded(json::find_member(binding, "publicKey"));

  // d2i_PUBKEY moves cursor past what it parsed, which is how trailing bytes are noticed below.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // Bytes after the key would be outside what keyId names.
  if (!key || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    throw VerificationError(kMismatch);
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bits(key.get()) < kMinimumKeyBits) {
    throw VerificationError(kInvalidKey);
  }
  const std::string key_id = sha256_hex(der);

  const json::Value* kind = json::find_member(binding, "kind");
  if (kind == nullptr) throw VerificationError(kMismatch);
  if (*kind != "cng-tpm" && *kind != "cng-windows") throw VerificationError(kInvalidKey);
  const json::Value* stated_id = json::find_member(binding, "keyId");
  if (stated_id == nullptr) throw VerificationError(kMismatch);
  if (*stated_id != key_id) throw VerificationError(kInvalidKey);

  if (signature.size() > MAX_DOCUMENT) throw VerificationError(kMismatch);
  // A PKCS #1 signature is exactly as long as the modulus, so a 2048-bit key needs 256 bytes here.
  std::optional<std::string> signature_bytes = decode_strict_base64(signature);
  if (!signature_bytes ||
      signature_bytes->size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) {
    throw VerificationError(kMismatch);
  }

  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  // Set by EVP_DigestVerifyInit and owned by context, so it is not freed here; the padding can be
  // chosen only after that call. Any result but 1, including negative errors, counts as a failed
  // check.
  EVP_PKEY_CTX* key_context = nullptr;
  if (!context ||
      EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestVerify(
          context.get(), reinterpret_cast<const unsigned char*>(signature_bytes->data()),
          signature_bytes->size(), reinterpret_cast<const unsigned char*>(message.data()),
          message.size()) != 1) {
    throw VerificationError(kMismatch);
  }
}

}  // namespace zivora::identity
