/*
 * Signs payloads into envelopes with an Ed25519 key and checks such envelopes against a public
 * record. sign and verify both build the signed bytes through signing_input, so the two sides
 * agree only while that function and the canonical form stay the same. verify goes from cheap to
 * costly: schema, header, kind, key, and the signature last. OpenSSL objects are held by owning
 * pointers, so an exception on the way frees them.
 */
#include "contract/transmission_contract/envelope.h"

#include <openssl/evp.h>

#include <cstddef>
#include <exception>
#include <utility>

#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema.h"
#include "contract/transmission_contract/schema_check.h"
#include "platform/errors.h"

namespace zivora::contract {
namespace {

// An Ed25519 private seed and a public key are both 32 bytes long, so one constant serves both
// halves.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The header enters as the exact text that travels, while the payload is canonicalized again.
// Member order or spacing changed in transit therefore does not break a signature, but another
// encoding of the header does.
std::string signing_input(const std::string& protected_text, const json::Value& payload) {
  return protected_text + "." + b64(canonical(payload));
}

// One half of an Ed25519 key pair as its 32 raw bytes.
std::string raw_half(const EVP_PKEY* key,
                     int (*read)(const EVP_PKEY*, unsigned char*, std::size_t*)) {
  std::string raw(kKeyBytes, '\0');
  // OpenSSL takes the buffer's capacity in length and leaves the written size there, hence the
  // second check.
  std::size_t length = raw.size();
  if (read(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 || length != kKeyBytes)
    throw OsError("No se pudo leer la clave Ed25519");
  return raw;
}

}  // namespace

// Defined here because the header only forward-declares the OpenSSL type and does not include its
// functions.
void Key::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Key::Key(std::string kid) : kid_(std::move(kid)) {
  key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key_) throw OsError("No se pudo crear la clave Ed25519");
}

Key::Key(std::string kid, std::string_view raw_private) : kid_(std::move(kid)) {
  // The length is checked apart from OpenSSL's own refusal; both end in the same InvalidValue.
  if (raw_private.size() != kKeyBytes) throw InvalidValue("Clave Ed25519 privada inválida");
  key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw_private),
                                          raw_private.size()));
  if (!key_) throw InvalidValue("Clave Ed25519 privada inválida");
}

Key::~Key() = default;

std::string Key::raw_private() const { return raw_half(key_.get(), EVP_PKEY_get_raw_private_key); }

json::Value Key::public_record() const {
  return {{"key_id", kid_},
          {"alg", "Ed25519"},
          {"public_key", b64(raw_half(key_.get(), EVP_PKEY_get_raw_public_key))}};
}

json::Value Key::sign(const json::Value& payload) const {
  // verify requires a kind equal to the header's typ, so a payload without a text kind could not
  // be verified later; it is refused before any signing.
  if (!payload.is_object() || !payload.contains("kind") || !payload["kind"].is_string())
    throw InvalidValue("A signed payload is an object with a text kind");
  // The kind is copied into typ, which puts it under the signature twice. verify compares both
  // copies with the kind its caller expects.
  const json::Value header = {{"alg", "EdDSA"}, {"kid", kid_}, {"typ", payload["kind"]}};
  const std::string protected_text = b64(canonical(header));
  const std::string signature = sign_bytes(signing_input(protected_text, payload));
  return {{"protected", protected_text}, {"payload", payload}, {"signature", b64(signature)}};
}

std::string Key::sign_bytes(std::string_view message) const {
  // A new context for each call keeps concurrent signers from sharing OpenSSL's working state.
  const Context context(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  std::size_t length = signature.size();
  // The digest argument is null because Ed25519 hashes internally; OpenSSL accepts it only through
  // the one-shot call, which needs the whole message at once.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes_of(message), message.size()) != 1 ||
      length != kSignatureBytes)
    throw OsError("No se pudo firmar con la clave Ed25519");
  return signature;
}

bool ed25519_verifies(std::string_view raw_public, std::string_view message,
                      std::string_view signature) {
  if (raw_public.size() != kKeyBytes || signature.size() != kSignatureBytes) return false;
  const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw_public),
                                  raw_public.size()),
      EVP_PKEY_free);
  const Context context(EVP_MD_CTX_new());
  // The order matters: key and context are tested for null before OpenSSL uses them. A failure
  // inside OpenSSL also answers false, just like a wrong signature.
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(message),
                          message.size()) == 1;
}

json::Value verify(const json::Value& document, const json::Value& public_record,
                   std::string_view kind) {
  // Stays outside the try block, whose last handler would turn a schema that failed to load into a
  // rejected signature.
  ensure_loaded();
  // One answer for a bad key, a bad signature and unexpected errors, so the caller cannot tell
  // them apart.
  const Fault rejected(401, "UNAUTHENTICATED", "Signature rejected");
  try {
    validate("envelope", document);
    const std::string& protected_text = document.at("protected").get_ref<const std::string&>();
    const json::Value header = parse(unb64(protected_text));
    validate("signed_header", header);
    const json::Value expected = {
        {"alg", "EdDSA"}, {"kid", public_record.at("key_id")}, {"typ", std::string(kind)}};
    // The whole header is compared, not single fields: an extra member, another algorithm, a
    // foreign key id or a typ of another kind all fail here.
    if (!json_equal(header, expected))
      throw Fault(401, "UNAUTHENTICATED", "Wrong signing authority/type");

    const json::Value& payload = document.at("payload");
    const auto payload_kind = payload.find("kind");
    if (payload_kind == payload.end() || !json_equal(*payload_kind, json::Value(std::string(kind))))
      throw Fault(401, "UNAUTHENTICATED", "Wrong document kind");

    // The key is loaded before the signature is decoded: a bad key decides.
    const std::string raw_key = unb64(public_record.at("public_key").get_ref<const std::string&>());
    if (raw_key.size() != kKeyBytes) throw rejected;
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw_key), raw_key.size()),
        EVP_PKEY_free);
    if (!key) throw rejected;
    const std::string signature = unb64(document.at("signature").get_ref<const std::string&>());
    const std::string input = signing_input(protected_text, payload);
    const Context context(EVP_MD_CTX_new());
    // The signature's length is left to OpenSSL, which refuses anything but 64 bytes.
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(input),
                         input.size()) != 1)
      throw rejected;
    return payload;
  } catch (const Fault&) {
    // Faults keep their own status, such as 422 from validate or 401 from unb64.
    throw;
  } catch (const std::exception&) {
    // Reached, for example, when canonical throws InvalidValue for a payload outside its domain,
    // or when the public record lacks a member.
    throw rejected;
  }
}

}  // namespace zivora::contract
