// Writes the central authority stand-in's trust material into one folder:
// a test CA, a leaf for 127.0.0.1 and a "stranger" leaf of the same CA and
// address with another key, the account platform's own leaf, the
// authority's signing key, the field service's signing key, and the anchors
// a test build hands to its clients. Run by the build; nothing is committed.
#include <openssl/evp.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "common/json.h"
#include "common/random.h"
#include "contract/identity/base64.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "support/test_certificates.h"

namespace {

using namespace zivora;
using namespace zivora::testing;

class AuthorityKey : public contract::Key {
 public:
  AuthorityKey(std::string kid, std::string_view raw) : Key(std::move(kid), raw) {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: zivora_central_fixtures DIR PORT PLATFORM_PORT\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    Pkey ca_key = new_p256_key();
    Cert ca = make_cert(ca_key.get(), "Zivora central test CA", nullptr, nullptr);
    Pkey leaf_key = new_p256_key();
    Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get());
    Pkey stranger_key = new_p256_key();
    Cert stranger = make_cert(stranger_key.get(), "127.0.0.1", ca.get(), ca_key.get());
    write_file(dir / "central-test-ca.pem", cert_pem(ca.get()));
    write_file(dir / "leaf.pem", cert_pem(leaf.get()));
    write_file(dir / "leaf-key.pem", key_pem(leaf_key.get()));
    write_file(dir / "stranger.pem", cert_pem(stranger.get()));
    write_file(dir / "stranger-key.pem", key_pem(stranger_key.get()));
    Pkey platform_key = new_p256_key();
    Cert platform = make_cert(platform_key.get(), "127.0.0.1", ca.get(), ca_key.get());
    write_file(dir / "platform-leaf.pem", cert_pem(platform.get()));
    write_file(dir / "platform-leaf-key.pem", key_pem(platform_key.get()));

    // The field service signs owner bindings with a plain Ed25519 key named
    // by 16 hexadecimal digits.
    const std::string field_raw = random_bytes(32);
    Pkey field_key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(field_raw.data()), 32));
    std::string field_public(32, '\0');
    std::size_t field_public_size = field_public.size();
    if (!field_key || EVP_PKEY_get_raw_public_key(
                          field_key.get(), reinterpret_cast<unsigned char*>(field_public.data()),
                          &field_public_size) != 1) {
      throw std::runtime_error("field key");
    }
    const std::string field_key_id = hex(random_bytes(8));
    json::Value field_file = {{"keyId", field_key_id},
                              {"private", identity::base64_encode(field_raw)},
                              {"public", identity::base64_encode(field_public)}};
    write_file(dir / "field-key.json", field_file.dump(2) + "\n");

    const std::string raw = random_bytes(32);
    const AuthorityKey authority("tx-" + hex(random_bytes(12)), raw);
    // The private part is stored plain: tests load it with a protector that
    // passes values through.
    json::Value key_file = json::Value::object();
    key_file["key_id"] = authority.kid();
    key_file["private"] = contract::b64(raw);
    key_file["public"] = authority.public_record();
    write_file(dir / "authority-key.json", key_file.dump(2) + "\n");

    json::Value anchors = json::Value::object();
    anchors["authorityOrigin"] = std::string("https://127.0.0.1:") + argv[2];
    anchors["tlsSpkiSha256DER"] = contract::digest(spki_der(leaf.get()));
    anchors["authorityPublicKey"] = authority.public_record();
    anchors["tlsCaFile"] = "central-test-ca.pem";
    anchors["tlsCaSha256DER"] = contract::digest(cert_der(ca.get()));
    anchors["platformOrigin"] = std::string("https://127.0.0.1:") + argv[3];
    anchors["platformTlsSpkiSha256DER"] = contract::digest(spki_der(platform.get()));
    anchors["commercialPublicKeys"] = {{field_key_id, identity::base64_encode(field_public)}};
    write_file(dir / "test-anchors.json", anchors.dump(2) + "\n");
  } catch (const std::exception& error) {
    std::cerr << "zivora_central_fixtures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
