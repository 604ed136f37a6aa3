// Writes the central authority stand-in's trust material into one folder:
// a test CA, a leaf for 127.0.0.1 and a "stranger" leaf of the same CA and
// address with another key, the authority's signing key, and the anchors a
// test build hands to its clients. Run by the build; nothing is committed.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "common/json.h"
#include "common/openssl_ptr.h"
#include "common/random.h"
#include "transmission/contract/encoding.h"
#include "transmission/contract/envelope.h"

namespace {

using namespace zivora;
using Pkey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using Cert = OpensslPtr<X509, X509_free>;
using Bio = OpensslPtr<BIO, BIO_free>;

class AuthorityKey : public contract::Key {
 public:
  AuthorityKey(std::string kid, std::string_view raw) : Key(std::move(kid), raw) {}
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(size));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` signed by `issuer_key`; self-signed when no issuer.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), long(random_bytes(3)[0] & 0x7f) + 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string spki_digest(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  const std::string digest =
      contract::digest(std::string(reinterpret_cast<char*>(der), std::size_t(size)));
  OPENSSL_free(der);
  return digest;
}

std::string cert_digest(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  const std::string digest =
      contract::digest(std::string(reinterpret_cast<char*>(der), std::size_t(size)));
  OPENSSL_free(der);
  return digest;
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zivora_central_fixtures DIR PORT\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    Pkey ca_key(EVP_EC_gen("P-256"));
    Cert ca = make_cert(ca_key.get(), "Zivora central test CA", nullptr, nullptr);
    Pkey leaf_key(EVP_EC_gen("P-256"));
    Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get());
    Pkey stranger_key(EVP_EC_gen("P-256"));
    Cert stranger = make_cert(stranger_key.get(), "127.0.0.1", ca.get(), ca_key.get());
    write(dir / "central-test-ca.pem", cert_pem(ca.get()));
    write(dir / "leaf.pem", cert_pem(leaf.get()));
    write(dir / "leaf-key.pem", key_pem(leaf_key.get()));
    write(dir / "stranger.pem", cert_pem(stranger.get()));
    write(dir / "stranger-key.pem", key_pem(stranger_key.get()));

    const std::string raw = random_bytes(32);
    const AuthorityKey authority("tx-" + hex(random_bytes(12)), raw);
    // The private part is stored plain: tests load it with a protector that
    // passes values through.
    json::Value key_file = json::Value::object();
    key_file["key_id"] = authority.kid();
    key_file["private"] = contract::b64(raw);
    key_file["public"] = authority.public_record();
    write(dir / "authority-key.json", key_file.dump(2) + "\n");

    json::Value anchors = json::Value::object();
    anchors["authorityOrigin"] = std::string("https://127.0.0.1:") + argv[2];
    anchors["tlsSpkiSha256DER"] = spki_digest(leaf.get());
    anchors["authorityPublicKey"] = authority.public_record();
    anchors["tlsCaFile"] = "central-test-ca.pem";
    anchors["tlsCaSha256DER"] = cert_digest(ca.get());
    write(dir / "test-anchors.json", anchors.dump(2) + "\n");
  } catch (const std::exception& error) {
    std::cerr << "zivora_central_fixtures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
