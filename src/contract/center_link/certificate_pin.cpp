/*
 * Turns a certificate into a SHA-256 hex digest, either of its public key structure or of the
 * whole certificate. PEM text is read through a memory BIO, OpenSSL encodes the chosen part as
 * DER, and der_digest() hashes and frees that buffer.
 */
#include "contract/center_link/certificate_pin.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/openssl_ptr.h"
#include "common/sha256.h"
#include "platform/errors.h"

namespace zivora::center_link {
namespace {

using Bio = OpensslPtr<BIO, BIO_free>;
using Certificate = OpensslPtr<X509, X509_free>;

// The BIO reads the caller's bytes in place and copies nothing, so `pem` must outlive it.
Bio memory(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw InvalidValue("Certificado ilegible");
  return bio;
}

std::string der_digest(unsigned char* der, int size) {
  // The i2d functions return zero or less on failure; on success they allocated `der`, which is
  // released here.
  if (size <= 0) throw InvalidValue("Certificado ilegible");
  std::string digest = sha256_hex(std::string_view(reinterpret_cast<char*>(der), size));
  OPENSSL_free(der);
  return digest;
}

}  // namespace

std::string certificate_pin(X509* certificate) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  return der_digest(der, size);
}

std::string certificate_pin(std::string_view pem) {
  const Bio bio = memory(pem);
  const Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A failed read leaves entries in the thread's OpenSSL error queue, where a later TLS call could
  // mistake them for its own.
  ERR_clear_error();
  if (!certificate) throw InvalidValue("Certificado ilegible");
  return certificate_pin(certificate.get());
}

std::string single_certificate_digest(std::string_view pem) {
  const Bio bio = memory(pem);
  const Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    ERR_clear_error();
    throw InvalidValue("El archivo de CA no es un certificado PEM");
  }
  // Reading resumes where the first certificate ended, so a failure here is the wanted outcome.
  const Certificate second(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (second) throw InvalidValue("El archivo de CA tiene más de un certificado");
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate.get(), &der);
  return der_digest(der, size);
}

}  // namespace zivora::center_link
