// Writes the update source stand-in's trust material into one folder: a
// test CA with a leaf for 127.0.0.1, another CA's leaf for the same address,
// the test publisher's and a stranger's Ed25519 keys, and the anchors that
// the tests-only flavour of the program builds its update profile from.
// Run by the build; nothing is committed.
#include <openssl/evp.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "common/json.h"
#include "contract/identity/base64.h"
#include "shared/updates/update_profile.h"
#include "support/test_certificates.h"

namespace {

using namespace zivora;
using namespace zivora::testing;

// {"private", "public"}: the raw halves of a new Ed25519 key, in base64.
json::Value publisher_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::string raw_private(32, '\0'), raw_public(32, '\0');
  std::size_t length = 32;
  EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(raw_private.data()),
                               &length);
  length = 32;
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw_public.data()),
                              &length);
  return {{"private", identity::base64_encode(raw_private)},
          {"public", identity::base64_encode(raw_public)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zivora_update_fixtures DIR PORT\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    Pkey ca_key = new_p256_key();
    Cert ca = make_cert(ca_key.get(), "Zivora update test CA", nullptr, nullptr);
    Pkey leaf_key = new_p256_key();
    Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get());
    Pkey other_ca_key = new_p256_key();
    Cert other_ca = make_cert(other_ca_key.get(), "Zivora untrusted CA", nullptr, nullptr);
    Pkey untrusted_key = new_p256_key();
    Cert untrusted =
        make_cert(untrusted_key.get(), "127.0.0.1", other_ca.get(), other_ca_key.get());
    write_file(dir / "update-test-ca.pem", cert_pem(ca.get()));
    write_file(dir / "leaf.pem", cert_pem(leaf.get()));
    write_file(dir / "leaf-key.pem", key_pem(leaf_key.get()));
    write_file(dir / "untrusted.pem", cert_pem(untrusted.get()));
    write_file(dir / "untrusted-key.pem", key_pem(untrusted_key.get()));

    const json::Value publisher = publisher_key();
    write_file(dir / "publisher-key.json", publisher.dump(2) + "\n");
    write_file(dir / "stranger-key.json", publisher_key().dump(2) + "\n");

    const std::string host = std::string("127.0.0.1:") + argv[2];
    const json::Value anchors = {
        {"port", std::stoi(argv[2])},
        {"manifestUrl", "https://" + host + updates::manifest_path(updates::kTableProduct)},
        {"publicKey", publisher["public"]},
        {"caFile", "update-test-ca.pem"}};
    write_file(dir / "test-update-anchors.json", anchors.dump(2) + "\n");
  } catch (const std::exception& error) {
    std::cerr << "zivora_update_fixtures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
