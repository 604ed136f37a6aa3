#include "common/http_tls.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

namespace zivora::http {
namespace {

constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// By default OpenSSL frees its state when the process ends, while answer
// threads, which outlive main, may still be inside it (a token, a digest,
// TLS): they would crash the ending process. Its first initialization
// settles that, hence here, before main.
const bool openssl_kept_to_the_end = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

asio::ssl::context tls_context(const TlsIdentity& identity) {
  try {
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
    // TLS 1.2 keeps only suites with forward secrecy and an AEAD cipher;
    // OpenSSL's defaults still offer static RSA and CBC with SHA-1.
    // TLS 1.3's suites are all of that kind.
    if (SSL_CTX_set_cipher_list(context.native_handle(), kTls12Suites) != 1) {
      throw std::invalid_argument("TLS suites refused");
    }
    context.use_certificate_chain(asio::buffer(identity.certificate_chain_pem));
    context.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
    return context;
  } catch (const boost::system::system_error& e) {
    throw std::invalid_argument(std::string("TLS identity refused: ") + e.what());
  }
}

void shake_hands(TlsStream& stream, std::function<void(const error_code&)> done) {
  stream.async_handshake(asio::ssl::stream_base::server, std::move(done));
}

void close_tls(TlsStream& stream) {
  error_code ignored;
  stream.shutdown(ignored);
}

}  // namespace zivora::http
