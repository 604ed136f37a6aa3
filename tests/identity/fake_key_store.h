#pragma once
// An in-memory key storage whose answers a test can bend: a failing step,
// the properties it reports, the public blob it exports. It counts how often
// handles are opened and released and keys deleted.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/identity/windows_identity.h"
#include "platform/key_store.h"

namespace zivora::testing {

struct FakeKeys {
  // Step that answers `failure`: "open_provider", "open_key", "create_key",
  // "Length", "Export Policy", "Key Usage" (setting), "finalize",
  // "get:Export Policy", "get:Impl Type", "export", "sign".
  std::string fail_at;
  platform::KeyStatus failure = platform::key_status::kStorageFailure;
  std::uint32_t export_policy = 0;
  std::uint32_t impl_type = platform::kImplSoftware;
  bool tpm_opens = false;
  std::optional<std::vector<std::uint8_t>> blob;  // in place of the real export
  std::function<void()> on_export;                // runs before each export
  std::uint32_t key_bits = 2048;                  // size of keys made by finalize

  std::map<std::string, std::shared_ptr<void>> persisted;  // EVP_PKEY by name
  int providers_opened = 0;
  int providers_released = 0;
  int keys_opened = 0;
  int keys_released = 0;
  int deletions = 0;
  int exports = 0;
  int signatures = 0;
  std::vector<std::string> created_names;
};

class FakeKeyStore : public platform::KeyStore {
 public:
  explicit FakeKeyStore(std::shared_ptr<FakeKeys> keys) : keys_(std::move(keys)) {}
  platform::KeyStatus open_provider(
      std::string_view name, std::unique_ptr<platform::KeyStorageProvider>& provider) override;

 private:
  std::shared_ptr<FakeKeys> keys_;
};

inline identity::WindowsIdentity::Binding fake_binding(std::shared_ptr<FakeKeys> keys) {
  return [keys] { return std::make_unique<FakeKeyStore>(keys); };
}

// An RSA public blob with the given header words around a real key's numbers.
std::vector<std::uint8_t> rsa_public_blob(std::uint32_t magic, std::uint32_t bits,
                                          std::uint32_t prime1, std::uint32_t prime2,
                                          std::uint32_t key_bits = 2048);

}  // namespace zivora::testing
