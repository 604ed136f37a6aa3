// WindowsIdentity::create: bringing a device identity into being.

#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "contract/identity/windows_identity.h"

namespace zivora::identity {
namespace {

constexpr char kBadProtectionMessage[] = "Protección del equipo inválida";
constexpr char kOtherIdentityMessage[] =
    "Ya existe otra identidad; no se sustituirá automáticamente";
constexpr std::uint32_t kKeyBits = 2048;

std::string new_key_name() {
  return std::string(WindowsIdentity::KEY_NAME_PREFIX) + hex(random_bytes(16));
}

}  // namespace

json::Value WindowsIdentity::create(std::string_view protection) {
  if (protection != "tpm" && protection != "windows") throw IdentityError(kBadProtectionMessage);
  const std::string kind = "cng-" + std::string(protection);

  // Lock order: this object's lock, then the folder's lock file.
  platform::LockGuard in_process(create_lock_);
  FileLockGuard across_processes = file_lock(path_.parent_path() / "identity.lock");

  std::error_code error;
  if (std::filesystem::symlink_status(path_, error).type() !=
      std::filesystem::file_type::not_found) {
    // Whatever is there is kept: a sound identity of this kind is returned,
    // anything else is refused without being touched.
    json::Value present = describe();
    if (present["kind"] != kind) throw IdentityError(kOtherIdentityMessage);
    return present;
  }

  OpenKey made;
  made.api = _api();
  const std::string key_name = new_key_name();
  const std::string_view provider_name = protection == "tpm" ? TPM : WINDOWS;
  _ok(made.api->open_provider(provider_name, made.provider));

  bool created = false;
  try {
    _ok(made.provider->create_key(platform::kRsaAlgorithm, key_name, made.key));
    created = true;
    _ok(made.key->set_property(platform::kLengthProperty, kKeyBits));
    _ok(made.key->set_property(platform::kExportPolicyProperty, 0));
    _ok(made.key->set_property(platform::kKeyUsageProperty, platform::kUsageSigning));
    _ok(made.key->finalize());
    _policy(*made.key, *made.provider, protection == "tpm");
    json::Value metadata = json::Value::object();
    metadata["version"] = 1;
    metadata["kind"] = kind;
    metadata["provider"] = provider_name;
    metadata["keyName"] = key_name;
    metadata["publicKey"] = _public(*made.key);
    atomic_json(path_, metadata);
  } catch (...) {
    // A half-made key never outlives a failed creation; a failed deletion is
    // not reported over the error that caused it.
    if (created && made.key) made.key->remove();
    throw;
  }
  made.key.reset();
  made.provider.reset();
  return describe();
}

}  // namespace zivora::identity
