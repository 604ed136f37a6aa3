/*
 * Implements a key storage in memory that answers from a shared FakeKeys record, with real RSA
 * keys made by OpenSSL behind it. The store hands out a provider, which opens or creates keys by
 * name; a created key has no key material until finalize, which also persists it so that a later
 * open_key finds it. Store, provider and keys share one record, so a change to it takes effect on
 * handles already open, and its counters outlive them. A step named in fail_at answers with the
 * chosen failure instead of its result.
 */
#include "identity/fake_key_store.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>

namespace zivora::testing {
namespace {

using platform::KeyStatus;
using namespace platform::key_status;

// Key generation is slow and the fake's keys need not differ: one key per
// size serves every test.
std::shared_ptr<void> new_rsa_key(std::uint32_t bits) {
  // Held during generation too, so two threads that ask for the same new size get one key: the
  // second waits and finds it made.
  static std::mutex made_lock;
  static std::map<std::uint32_t, std::shared_ptr<void>> made;
  std::lock_guard<std::mutex> guard(made_lock);
  // A reference into the map, so the reset below fills the cache entry itself. The map keeps its
  // own share, and the key outlives every handle.
  std::shared_ptr<void>& key = made[bits];
  if (!key) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)),
              [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  }
  return key;
}

// Appends the value with its lowest byte first: 2048, which is 0x800, becomes 00 08 00 00.
void put(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Lays out six 32-bit words, then the exponent, then the modulus. Magic, bits and primes are
// written as given, even if they contradict the key; the two lengths come from the key. With a
// 2048-bit key and exponent 65537 that is 24 + 3 + 256 = 283 bytes.
std::vector<std::uint8_t> blob_of(EVP_PKEY* key, std::uint32_t magic, std::uint32_t bits,
                                  std::uint32_t prime1, std::uint32_t prime2) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number, so both must be freed below.
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  std::vector<std::uint8_t> blob;
  put(blob, magic);
  put(blob, bits);
  put(blob, static_cast<std::uint32_t>(BN_num_bytes(e)));
  put(blob, static_cast<std::uint32_t>(BN_num_bytes(n)));
  put(blob, prime1);
  put(blob, prime2);
  std::size_t at = blob.size();
  blob.resize(at + BN_num_bytes(e) + BN_num_bytes(n));
  // BN_bn2bin writes the highest byte first and no leading zeros, exactly BN_num_bytes long, so
  // the modulus starts right after the exponent.
  BN_bn2bin(e, blob.data() + at);
  BN_bn2bin(n, blob.data() + at + BN_num_bytes(e));
  BN_free(n);
  BN_free(e);
  return blob;
}

class FakeKey : public platform::StoredKey {
 public:
  // A null key marks one just created; it must be finalized before it can export its own numbers
  // or sign.
  FakeKey(std::shared_ptr<FakeKeys> keys, std::string name, std::shared_ptr<void> key)
      : keys_(std::move(keys)), name_(std::move(name)), key_(std::move(key)) {
    ++keys_->keys_opened;
  }
  ~FakeKey() override { ++keys_->keys_released; }

  KeyStatus set_property(std::string_view name, std::uint32_t) override {
    // The property's own name is the step name, and an accepted value is not stored. The size of a
    // new key thus comes from key_bits, not from a "Length" set here.
    return keys_->fail_at == name ? keys_->failure : kOk;
  }
  KeyStatus get_property(std::string_view name, std::uint32_t& value) override {
    // The prefix keeps reading apart from setting: "get:Export Policy" fails here, while "Export
    // Policy" fails in set_property.
    if (keys_->fail_at == "get:" + std::string(name)) return keys_->failure;
    if (name != platform::kExportPolicyProperty) return kNotSupported;
    value = keys_->export_policy;
    return kOk;
  }
  KeyStatus finalize() override {
    if (keys_->fail_at == "finalize") return keys_->failure;
    key_ = new_rsa_key(keys_->key_bits);
    keys_->persisted[name_] = key_;
    return kOk;
  }
  KeyStatus export_public(std::string_view, std::vector<std::uint8_t>& blob) override {
    ++keys_->exports;
    // Runs before fail_at and blob are looked at, so the hook can still change the answer of this
    // very export.
    if (keys_->on_export) keys_->on_export();
    if (keys_->fail_at == "export") return keys_->failure;
    if (keys_->blob) {
      blob = *keys_->blob;
      return kOk;
    }
    auto* key = static_cast<EVP_PKEY*>(key_.get());
    blob = blob_of(key, platform::kRsaPublicMagic,
                   static_cast<std::uint32_t>(EVP_PKEY_get_bits(key)), 0, 0);
    return kOk;
  }
  KeyStatus sign_hash(std::string_view, std::span<const std::uint8_t> digest,
                      std::vector<std::uint8_t>& signature) override {
    ++keys_->signatures;
    if (keys_->fail_at == "sign") return keys_->failure;
    auto* key = static_cast<EVP_PKEY*>(key_.get());
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    std::size_t size = 0;
    EVP_PKEY_sign_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(context, EVP_sha256());
    // The first call, without a buffer, only asks for the size; the second signs. The digest has
    // to be 32 bytes long, as SHA-256 is set.
    EVP_PKEY_sign(context, nullptr, &size, digest.data(), digest.size());
    signature.resize(size);
    EVP_PKEY_sign(context, signature.data(), &size, digest.data(), digest.size());
    EVP_PKEY_CTX_free(context);
    return kOk;
  }
  KeyStatus remove() override {
    ++keys_->deletions;
    // Only the stored entry goes; this handle keeps its key. Removing a name that was never
    // finalized erases nothing but still counts as a deletion.
    keys_->persisted.erase(name_);
    return kOk;
  }

 private:
  std::shared_ptr<FakeKeys> keys_;
  std::string name_;
  std::shared_ptr<void> key_;
};

class FakeProvider : public platform::KeyStorageProvider {
 public:
  explicit FakeProvider(std::shared_ptr<FakeKeys> keys) : keys_(std::move(keys)) {
    ++keys_->providers_opened;
  }
  ~FakeProvider() override { ++keys_->providers_released; }

  KeyStatus get_property(std::string_view name, std::uint32_t& value) override {
    if (keys_->fail_at == "get:" + std::string(name)) return keys_->failure;
    if (name != platform::kImplTypeProperty) return kNotSupported;
    value = keys_->impl_type;
    return kOk;
  }
  KeyStatus open_key(std::string_view name, std::unique_ptr<platform::StoredKey>& key) override {
    if (keys_->fail_at == "open_key") return keys_->failure;
    auto found = keys_->persisted.find(std::string(name));
    if (found == keys_->persisted.end()) return kNoSuchKey;
    key = std::make_unique<FakeKey>(keys_, std::string(name), found->second);
    return kOk;
  }
  KeyStatus create_key(std::string_view, std::string_view name,
                       std::unique_ptr<platform::StoredKey>& key) override {
    if (keys_->fail_at == "create_key") return keys_->failure;
    // Only finalized keys are in persisted, so a name that was created and then abandoned can be
    // created again.
    if (keys_->persisted.contains(std::string(name))) return kKeyExists;
    keys_->created_names.emplace_back(name);
    key = std::make_unique<FakeKey>(keys_, std::string(name), nullptr);
    return kOk;
  }

 private:
  std::shared_ptr<FakeKeys> keys_;
};

}  // namespace

KeyStatus FakeKeyStore::open_provider(std::string_view name,
                                      std::unique_ptr<platform::KeyStorageProvider>& provider) {
  if (keys_->fail_at == "open_provider") return keys_->failure;
  // The TPM provider is unavailable unless the test sets tpm_opens; other provider names open.
  if (name == platform::kTpmProvider && !keys_->tpm_opens) return kDeviceUnavailable;
  provider = std::make_unique<FakeProvider>(keys_);
  return kOk;
}

// Takes the header's bits and the real key size separately, so they can disagree: bits 1024 with
// key_bits 2048 gives a header claiming 1024 before a 256-byte modulus.
std::vector<std::uint8_t> rsa_public_blob(std::uint32_t magic, std::uint32_t bits,
                                          std::uint32_t prime1, std::uint32_t prime2,
                                          std::uint32_t key_bits) {
  std::shared_ptr<void> key = new_rsa_key(key_bits);
  return blob_of(static_cast<EVP_PKEY*>(key.get()), magic, bits, prime1, prime2);
}

}  // namespace zivora::testing
