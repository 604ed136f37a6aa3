/*
 * Derives password verifiers with scrypt and supplies the salt and the byte comparison that go
 * with them. A salt from random_salt goes into password_verifier, and two results for the same
 * salt can be compared with same_bytes. The functions share no state, and an OpenSSL failure in
 * the derivation ends in std::runtime_error.
 */
#include "contract/owner_crypto/owner_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

#include "common/random.h"
#include "common/secret_compare.h"

namespace zivora::owner_crypto {

namespace {

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

}  // namespace

std::vector<std::uint8_t> random_salt(std::size_t count) {
  const std::string bytes = random_bytes(count);
  return {bytes.begin(), bytes.end()};
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return constant_time_equals(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                              std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::vector<std::uint8_t> password_verifier(std::string_view password,
                                            std::span<const std::uint8_t> salt) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) throw std::runtime_error("scrypt is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) throw std::runtime_error("scrypt context failed");
  // These costs take about 128 * 8 * 16384 bytes, or 16 MiB, for each derivation. Changing n, r, p
  // or kVerifierBytes makes the same password and salt give a different result, so verifiers kept
  // from before would no longer match.
  std::uint64_t n = 16384;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
  // The array holds pointers, not copies, so password, salt, n, r and p must live until
  // EVP_KDF_derive returns. The const_casts only satisfy the parameter type; the derivation reads
  // these inputs and does not write them.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(kVerifierBytes);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    throw std::runtime_error("scrypt derivation failed");
  }
  return out;
}

}  // namespace zivora::owner_crypto
