#pragma once
// Digests of PEM certificates by which the Center recognises its peers: the
// pin of a certificate's key, and the fingerprint of a CA file.
#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace zivora::center_link {

// 64 lowercase hex digits: SHA-256 of the DER SubjectPublicKeyInfo of
// `certificate`. Throws InvalidValue when its key cannot be encoded.
std::string certificate_pin(X509* certificate);

// The same pin of the first certificate in `pem`. Throws InvalidValue when there is none.
std::string certificate_pin(std::string_view pem);

// SHA-256 hex of the DER bytes of the one certificate `pem` holds. Throws
// InvalidValue unless the text is exactly one PEM certificate.
std::string single_certificate_digest(std::string_view pem);

}  // namespace zivora::center_link
