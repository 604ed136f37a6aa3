#pragma once
// The installation's device identity: a non-exportable, signing-only RSA
// key of at least 2048 bits in the key storage of the account that runs the
// program (the TPM provider, or the software provider once the user accepted
// a PC without TPM), recorded in the identity folder's "machine.json".
//
// Nothing is cached: every operation reads "machine.json" again and opens and
// releases its own handles, so each call sees the present state of the key.
// The underscore operations are also used by the uninstaller, which opens the
// key to delete it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/key_store.h"
#include "platform/mutex.h"

namespace zivora::identity {

// Which providers the machine offers; nullopt when it cannot be told.
struct Capabilities {
  std::optional<bool> tpm_available;
  std::optional<bool> windows_available;

  // {"tpmAvailable", "windowsAvailable"}, null for unknown.
  json::Value to_json() const;
};

class WindowsIdentity {
 public:
  static constexpr std::string_view TPM = platform::kTpmProvider;
  static constexpr std::string_view WINDOWS = platform::kSoftwareProvider;
  static constexpr std::string_view KEY_NAME_PREFIX = "KorvaneRUR-";

  // Loads the key storage binding; called anew by every operation.
  using Binding = std::function<std::unique_ptr<platform::KeyStore>()>;

  // Handles of an open key. Members are destroyed in reverse order, so the
  // key is released before its provider.
  struct OpenKey {
    std::unique_ptr<platform::KeyStore> api;
    std::unique_ptr<platform::KeyStorageProvider> provider;
    std::unique_ptr<platform::StoredKey> key;
  };

  // Reads, creates and checks nothing; the folder need not exist. Without a
  // binding, this machine's DeviceKeyStore of the current user.
  explicit WindowsIdentity(const std::filesystem::path& directory);
  WindowsIdentity(const std::filesystem::path& directory, Binding binding);
  WindowsIdentity(const WindowsIdentity&) = delete;
  WindowsIdentity& operator=(const WindowsIdentity&) = delete;

  // The metadata file: the folder joined with "machine.json".
  const std::filesystem::path& path() const { return path_; }

  // Throws zivora::OsError when the key storage cannot be loaded.
  std::unique_ptr<platform::KeyStore> _api() const;
  // Any status but 0 raises IdentityError ending in "[CNG-%08x]".
  static void _ok(platform::KeyStatus status);
  // Opens the provider and the key that the metadata names.
  OpenKey _open(const json::Value& metadata) const;
  // Standard base64 of the key's DER SubjectPublicKeyInfo.
  static std::string _public(platform::StoredKey& key);
  // Refuses an exportable key, and for tpm a provider without hardware storage.
  static void _policy(platform::StoredKey& key, platform::KeyStorageProvider& provider, bool tpm);
  Capabilities capabilities() const;
  // Makes the identity with protection "tpm" or "windows", or returns the
  // present one of that kind; never replaces or repairs one.
  json::Value create(std::string_view protection = "tpm") EXCLUDES(create_lock_);
  // The checked content of "machine.json".
  json::Value _metadata() const;
  // The key binding record {"kind", "publicKey", "keyId"}, after proving that
  // the key in storage is the one recorded.
  json::Value describe() const;
  // Standard base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature of message.
  std::string sign(std::string_view message) const;

 private:
  std::filesystem::path path_;
  Binding binding_;
  // Serializes create() within the process; taken before "identity.lock".
  platform::Mutex create_lock_;
};

}  // namespace zivora::identity
