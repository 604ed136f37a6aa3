#pragma once
// Persisted key storage of the current user account, reached by provider
// name the way the device identity expects: open a provider, create or open a
// named key, set and read its properties, finalize it, export its public
// half, sign digests with it and delete it. Every call answers a status,
// 0 for success, so that callers can show the platform's code to the user.
//
// Releasing an object (destroying it) is the counterpart of opening it; a key
// is released before the provider it came from.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sealer.h"

namespace zivora::platform {

using KeyStatus = std::int32_t;

namespace key_status {
inline constexpr KeyStatus kOk = 0;
inline constexpr KeyStatus kBadData = static_cast<KeyStatus>(0x80090005);
inline constexpr KeyStatus kBadKeyState = static_cast<KeyStatus>(0x8009000B);
inline constexpr KeyStatus kKeyExists = static_cast<KeyStatus>(0x8009000F);
inline constexpr KeyStatus kNotPermitted = static_cast<KeyStatus>(0x80090010);
inline constexpr KeyStatus kNoSuchKey = static_cast<KeyStatus>(0x80090016);
inline constexpr KeyStatus kNoSuchProvider = static_cast<KeyStatus>(0x8009001D);
inline constexpr KeyStatus kStorageFailure = static_cast<KeyStatus>(0x80090020);
inline constexpr KeyStatus kInvalidParameter = static_cast<KeyStatus>(0x80090027);
inline constexpr KeyStatus kNotSupported = static_cast<KeyStatus>(0x80090029);
// The TPM-backed provider does not exist on this platform.
inline constexpr KeyStatus kDeviceUnavailable = static_cast<KeyStatus>(0x80090030);
}  // namespace key_status

// Provider names, as the identity metadata records them.
inline constexpr std::string_view kTpmProvider = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view kSoftwareProvider = "Microsoft Software Key Storage Provider";

// Property names; every value is a 32-bit unsigned integer.
inline constexpr std::string_view kLengthProperty = "Length";
inline constexpr std::string_view kExportPolicyProperty = "Export Policy";
inline constexpr std::string_view kKeyUsageProperty = "Key Usage";
inline constexpr std::string_view kImplTypeProperty = "Impl Type";  // of a provider
inline constexpr std::uint32_t kImplHardware = 0x1;
inline constexpr std::uint32_t kImplSoftware = 0x2;
inline constexpr std::uint32_t kUsageSigning = 0x2;

inline constexpr std::string_view kRsaAlgorithm = "RSA";
inline constexpr std::string_view kSha256 = "SHA256";

// Public key blob "RSAPUBLICBLOB": six little-endian 32-bit words (magic,
// modulus bits, exponent bytes, modulus bytes, 0, 0), then the exponent and
// the modulus as big-endian unsigned integers.
inline constexpr std::string_view kRsaPublicBlob = "RSAPUBLICBLOB";
inline constexpr std::uint32_t kRsaPublicMagic = 0x31415352;  // "RSA1"

class StoredKey {
 public:
  virtual ~StoredKey() = default;
  // Before finalize: "Length", "Export Policy", "Key Usage".
  virtual KeyStatus set_property(std::string_view name, std::uint32_t value) = 0;
  virtual KeyStatus get_property(std::string_view name, std::uint32_t& value) = 0;
  // Generates and persists the key; a created key exists only from here on.
  virtual KeyStatus finalize() = 0;
  virtual KeyStatus export_public(std::string_view blob_type, std::vector<std::uint8_t>& blob) = 0;
  // RSASSA-PKCS1-v1_5 over a digest already computed with hash_algorithm.
  virtual KeyStatus sign_hash(std::string_view hash_algorithm, std::span<const std::uint8_t> digest,
                              std::vector<std::uint8_t>& signature) = 0;
  // Deletes the persisted key; the object is of no further use.
  virtual KeyStatus remove() = 0;
};

class KeyStorageProvider {
 public:
  virtual ~KeyStorageProvider() = default;
  virtual KeyStatus get_property(std::string_view name, std::uint32_t& value) = 0;
  virtual KeyStatus open_key(std::string_view key_name, std::unique_ptr<StoredKey>& key) = 0;
  // Never replaces a key of the same name.
  virtual KeyStatus create_key(std::string_view algorithm, std::string_view key_name,
                               std::unique_ptr<StoredKey>& key) = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual KeyStatus open_provider(std::string_view name,
                                  std::unique_ptr<KeyStorageProvider>& provider) = 0;
};

// This machine's key storage. kSoftwareProvider keeps one file per key in a
// per-user 0700 folder; the private key in it is sealed (Sealer), never in
// the clear, and can never be exported (its export policy is always 0).
// kTpmProvider does not open: kDeviceUnavailable.
class DeviceKeyStore : public KeyStore {
 public:
  // default_key_folder() and the current user's Sealer.
  DeviceKeyStore();
  DeviceKeyStore(std::filesystem::path key_folder, Sealer sealer);

  // $XDG_DATA_HOME/korvane-zivora-keys, else ~/.local/share/korvane-zivora-keys.
  static std::filesystem::path default_key_folder();

  KeyStatus open_provider(std::string_view name,
                          std::unique_ptr<KeyStorageProvider>& provider) override;

 private:
  std::filesystem::path key_folder_;
  Sealer sealer_;
};

}  // namespace zivora::platform
