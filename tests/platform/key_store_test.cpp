#include "platform/key_store.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zivora::platform {
namespace {

using namespace key_status;
using testing::TempDir;

class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStoreTest() {
    testing::write_file(home_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
  }

  Sealer sealer(const std::string& folder = "seal") const {
    return Sealer(home_ / folder, home_ / "machine-id");
  }
  std::unique_ptr<KeyStorageProvider> software(const std::string& seal_folder = "seal") {
    DeviceKeyStore store(home_ / "keys", sealer(seal_folder));
    std::unique_ptr<KeyStorageProvider> provider;
    EXPECT_EQ(store.open_provider(kSoftwareProvider, provider), kOk);
    return provider;
  }
  // Creates and finalizes a signing key the way the device identity does.
  std::unique_ptr<StoredKey> make_key(KeyStorageProvider& provider, const std::string& name) {
    std::unique_ptr<StoredKey> key;
    EXPECT_EQ(provider.create_key(kRsaAlgorithm, name, key), kOk);
    EXPECT_EQ(key->set_property(kLengthProperty, 2048), kOk);
    EXPECT_EQ(key->set_property(kExportPolicyProperty, 0), kOk);
    EXPECT_EQ(key->set_property(kKeyUsageProperty, kUsageSigning), kOk);
    EXPECT_EQ(key->finalize(), kOk);
    return key;
  }
  std::filesystem::path key_file(const std::string& name) const {
    return home_ / "keys" / (name + ".key");
  }

  TempDir home_;
};

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

// Checks a signature with the key rebuilt from the exported public blob.
bool verifies(const std::vector<std::uint8_t>& blob, std::string_view message,
              const std::vector<std::uint8_t>& signature) {
  auto word = [&](std::size_t at) {
    return blob[at] | blob[at + 1] << 8 | blob[at + 2] << 16 |
           static_cast<std::uint32_t>(blob[at + 3]) << 24;
  };
  std::size_t e = word(8);
  std::size_t m = word(12);
  BIGNUM* exponent = BN_bin2bn(blob.data() + 24, static_cast<int>(e), nullptr);
  BIGNUM* modulus = BN_bin2bn(blob.data() + 24 + e, static_cast<int>(m), nullptr);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, modulus);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, exponent);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* from_data = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(from_data);
  EVP_PKEY_fromdata(from_data, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_PKEY_CTX* key_context = nullptr;
  EVP_DigestVerifyInit(context, &key_context, EVP_sha256(), nullptr, key);
  EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING);
  bool ok =
      EVP_DigestVerify(context, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from_data);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(modulus);
  BN_free(exponent);
  return ok;
}

TEST_F(KeyStoreTest, TpmProviderIsAbsentAndSoftwareProviderIsSoftware) {
  DeviceKeyStore store(home_ / "keys", sealer());
  std::unique_ptr<KeyStorageProvider> provider;
  EXPECT_EQ(store.open_provider(kTpmProvider, provider), kDeviceUnavailable);
  EXPECT_EQ(provider, nullptr);
  EXPECT_EQ(store.open_provider("Some Other Provider", provider), kNoSuchProvider);
  ASSERT_EQ(store.open_provider(kSoftwareProvider, provider), kOk);
  std::uint32_t impl = 0;
  EXPECT_EQ(provider->get_property(kImplTypeProperty, impl), kOk);
  EXPECT_EQ(impl, kImplSoftware);
  EXPECT_FALSE(std::filesystem::exists(home_ / "keys")) << "opening makes nothing";
}

TEST_F(KeyStoreTest, PersistedKeySignsAfterReopeningAndExportsOnlyItsPublicHalf) {
  auto provider = software();
  std::vector<std::uint8_t> blob;
  {
    auto key = make_key(*provider, "KorvaneRUR-a");
    ASSERT_EQ(key->export_public(kRsaPublicBlob, blob), kOk);
    EXPECT_EQ(key->export_public("RSAPRIVATEBLOB", blob), kNotSupported);
    ASSERT_EQ(key->export_public(kRsaPublicBlob, blob), kOk);
  }
  ASSERT_GE(blob.size(), 24u);
  EXPECT_EQ(blob[0] | blob[1] << 8 | blob[2] << 16 | blob[3] << 24,
            static_cast<int>(kRsaPublicMagic));
  EXPECT_EQ(blob[4] | blob[5] << 8, 2048);
  EXPECT_EQ(blob.size(), 24u + 3 + 256);

  std::unique_ptr<StoredKey> reopened;
  ASSERT_EQ(software()->open_key("KorvaneRUR-a", reopened), kOk);
  std::uint32_t value = 99;
  EXPECT_EQ(reopened->get_property(kExportPolicyProperty, value), kOk);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(reopened->get_property(kKeyUsageProperty, value), kOk);
  EXPECT_EQ(value, kUsageSigning);
  const auto digest = sha256("mensaje");
  std::vector<std::uint8_t> signature;
  ASSERT_EQ(reopened->sign_hash(kSha256, digest, signature), kOk);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(verifies(blob, "mensaje", signature));
  EXPECT_FALSE(verifies(blob, "otro", signature));
  EXPECT_EQ(reopened->sign_hash("SHA1", digest, signature), kInvalidParameter);
}

TEST_F(KeyStoreTest, KeyFileHoldsNothingInTheClear) {
  auto provider = software();
  auto key = make_key(*provider, "KorvaneRUR-b");
  std::vector<std::uint8_t> blob;
  ASSERT_EQ(key->export_public(kRsaPublicBlob, blob), kOk);
  const std::string content = testing::read_file(key_file("KorvaneRUR-b"));
  // Not even the public modulus shows: the whole key is sealed.
  const std::string modulus_start(reinterpret_cast<const char*>(blob.data()) + 27, 16);
  EXPECT_EQ(content.find(modulus_start), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(key_file("KorvaneRUR-b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_ / "keys").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Another account (another sealing key) cannot use the file.
  std::unique_ptr<StoredKey> foreign;
  EXPECT_EQ(software("other-seal")->open_key("KorvaneRUR-b", foreign), kBadData);
  EXPECT_EQ(foreign, nullptr);
}

TEST_F(KeyStoreTest, ExportableOrUnusualKeysAreRefused) {
  auto provider = software();
  std::unique_ptr<StoredKey> key;
  ASSERT_EQ(provider->create_key(kRsaAlgorithm, "KorvaneRUR-c", key), kOk);
  EXPECT_EQ(key->set_property(kExportPolicyProperty, 1), kNotSupported);
  EXPECT_EQ(key->set_property(kExportPolicyProperty, 2), kNotSupported);
  EXPECT_EQ(key->set_property(kLengthProperty, 1000), kInvalidParameter);
  EXPECT_EQ(key->set_property("Something", 1), kNotSupported);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(key->export_public(kRsaPublicBlob, out), kBadKeyState) << "nothing before finalize";
  EXPECT_EQ(key->sign_hash(kSha256, sha256("x"), out), kBadKeyState);

  ASSERT_EQ(key->set_property(kKeyUsageProperty, 0x1), kOk);  // decryption only
  ASSERT_EQ(key->finalize(), kOk);
  EXPECT_EQ(key->set_property(kLengthProperty, 4096), kBadKeyState);
  EXPECT_EQ(key->sign_hash(kSha256, sha256("x"), out), kNotPermitted);

  EXPECT_EQ(provider->create_key("ECDSA_P256", "KorvaneRUR-d", key), kNotSupported);
}

TEST_F(KeyStoreTest, NamesAreNeverReusedOrOutsideTheFolder) {
  auto provider = software();
  auto first = make_key(*provider, "KorvaneRUR-e");
  std::unique_ptr<StoredKey> again;
  EXPECT_EQ(provider->create_key(kRsaAlgorithm, "KorvaneRUR-e", again), kKeyExists);

  // Two creations of one name that both reach finalize: only one wins.
  std::unique_ptr<StoredKey> one;
  std::unique_ptr<StoredKey> two;
  ASSERT_EQ(provider->create_key(kRsaAlgorithm, "KorvaneRUR-f", one), kOk);
  ASSERT_EQ(provider->create_key(kRsaAlgorithm, "KorvaneRUR-f", two), kOk);
  EXPECT_EQ(one->finalize(), kOk);
  EXPECT_EQ(two->finalize(), kKeyExists);

  for (const char* name : {"../escape", "a/b", "", ".hidden", "KorvaneRUR-\xC3\xB1"}) {
    std::unique_ptr<StoredKey> key;
    EXPECT_EQ(provider->create_key(kRsaAlgorithm, name, key), kInvalidParameter) << name;
    EXPECT_EQ(provider->open_key(name, key), kInvalidParameter) << name;
  }
  std::unique_ptr<StoredKey> missing;
  EXPECT_EQ(provider->open_key("KorvaneRUR-none", missing), kNoSuchKey);
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "keys")) {
    EXPECT_EQ(entry.path().extension(), ".key") << "no temporary file is left";
  }
}

TEST_F(KeyStoreTest, DeletedKeyIsGone) {
  auto provider = software();
  auto key = make_key(*provider, "KorvaneRUR-g");
  EXPECT_EQ(key->remove(), kOk);
  EXPECT_FALSE(std::filesystem::exists(key_file("KorvaneRUR-g")));
  std::unique_ptr<StoredKey> reopened;
  EXPECT_EQ(provider->open_key("KorvaneRUR-g", reopened), kNoSuchKey);

  std::unique_ptr<StoredKey> unfinished;
  ASSERT_EQ(provider->create_key(kRsaAlgorithm, "KorvaneRUR-h", unfinished), kOk);
  EXPECT_EQ(unfinished->remove(), kOk);
  EXPECT_FALSE(std::filesystem::exists(key_file("KorvaneRUR-h")));

  testing::write_file(key_file("KorvaneRUR-i"), "KZK1 damaged");
  EXPECT_EQ(provider->open_key("KorvaneRUR-i", reopened), kBadData);
}

}  // namespace
}  // namespace zivora::platform
