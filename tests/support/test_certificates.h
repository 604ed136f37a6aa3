#pragma once
// Trust material the stand-in servers' fixture programs write at build
// time: P-256 keys, a self-signed test CA and leaves for 127.0.0.1 that it
// signs, in PEM. Nothing of it is ever committed.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

#include "common/openssl_ptr.h"

namespace zivora::testing {

using Pkey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using Cert = OpensslPtr<X509, X509_free>;

Pkey new_p256_key();
// A certificate for `key` signed by `issuer_key`: a CA when there is no
// issuer, else a server leaf for the address 127.0.0.1.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key);
std::string key_pem(EVP_PKEY* key);
std::string cert_pem(X509* cert);
// The DER bytes of the certificate and of its SubjectPublicKeyInfo.
std::string cert_der(X509* cert);
std::string spki_der(X509* cert);
// Writes `text` to `path`, replacing it. Throws std::runtime_error.
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace zivora::testing
