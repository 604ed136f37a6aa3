// Writes the support endpoint stand-in's trust material into one folder: a
// test CA with a leaf for 127.0.0.1, a leaf of another CA for the same
// address, and the support profile a test flavour builds in. Run by the
// build; nothing is committed.
#include <iostream>
#include <string>

#include "common/json.h"
#include "support/test_certificates.h"

int main(int argc, char** argv) {
  using namespace zivora::testing;
  if (argc != 3) {
    std::cerr << "usage: zivora_support_fixtures DIR PORT\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    Pkey ca_key = new_p256_key();
    Cert ca = make_cert(ca_key.get(), "Zivora support test CA", nullptr, nullptr);
    Pkey leaf_key = new_p256_key();
    Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get());
    Pkey other_ca_key = new_p256_key();
    Cert other_ca = make_cert(other_ca_key.get(), "Another test CA", nullptr, nullptr);
    Pkey other_key = new_p256_key();
    Cert other = make_cert(other_key.get(), "127.0.0.1", other_ca.get(), other_ca_key.get());
    write_file(dir / "support-test-ca.pem", cert_pem(ca.get()));
    write_file(dir / "leaf.pem", cert_pem(leaf.get()));
    write_file(dir / "leaf-key.pem", key_pem(leaf_key.get()));
    write_file(dir / "other-ca-leaf.pem", cert_pem(other.get()));
    write_file(dir / "other-ca-leaf-key.pem", key_pem(other_key.get()));
    const std::string origin = std::string("https://127.0.0.1:") + argv[2];
    const zivora::json::Value profile = {{"baseUrl", origin},
                                         {"allowedOrigins", zivora::json::Value::array({origin})}};
    write_file(dir / "test-profile.json", profile.dump(2) + "\n");
  } catch (const std::exception& error) {
    std::cerr << "zivora_support_fixtures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
