/*
 * Builds a throwaway TLS identity in memory with OpenSSL. One fresh P-256 key signs the
 * certificate, is exported as PEM and is hashed for the pin, so the three results belong together.
 */
#include "support/loopback_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

#include "common/sha256.h"

namespace zivora::testing {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(size));
}

}  // namespace

LoopbackIdentity make_loopback_identity() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, which the extension below requires.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day ahead, which tolerates a clock slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  // The certificate takes its own copy of the extension, so ours is freed next. Signing comes last
  // because the signature covers all the fields set before it.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert.get(), key.get(), EVP_sha256());

  LoopbackIdentity identity;
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  identity.certificate_pem = bio_text(cert_bio.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  identity.key_pem = bio_text(key_bio.get());

  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, hence the OPENSSL_free once the
  // digest is taken.
  int der_size = i2d_PUBKEY(key.get(), &der);
  const std::string digest = sha256(std::string_view(reinterpret_cast<char*>(der), der_size));
  OPENSSL_free(der);
  // A 32-byte digest becomes 44 base64 characters and a terminating zero, which fit in 64; the
  // returned size leaves out the zero.
  unsigned char base64[64];
  int base64_size = EVP_EncodeBlock(base64, reinterpret_cast<const unsigned char*>(digest.data()),
                                    int(digest.size()));
  identity.pin =
      "sha256//" + std::string(reinterpret_cast<char*>(base64), std::size_t(base64_size));
  return identity;
}

}  // namespace zivora::testing
