#pragma once
// The owner binding of one installation, kept sealed for the account in
// "field-binding.json" with the device-signed request that asked for it and
// the account that accepted it. A binding is stored only after the request
// proves to come from this installation's device key and the document
// passes its check; it is verified again in full at every load. Holds no
// lock and caches nothing; the file is replaced in one atomic step.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "contract/field_owner/bootstrap_verification.h"
#include "contract/identity/protect.h"
#include "contract/identity/windows_identity.h"

namespace zivora::field_owner {

inline constexpr std::uintmax_t kMaxBindingFile = 524288;

class FieldBinding {
 public:
  struct Options {
    // Empty: this machine's key storage of the current user.
    identity::WindowsIdentity::Binding key_store;
    // Empty: identity::protect, sealing for the current account.
    identity::Protector protector;
    // Unix seconds; empty: the system clock.
    std::function<double()> clock;
  };

  // Touches neither the file nor the key.
  FieldBinding(const std::filesystem::path& directory, const json::Value& profile,
               std::string installation_id, const std::filesystem::path& identity_directory,
               Options options = {});
  FieldBinding(const FieldBinding&) = delete;
  FieldBinding& operator=(const FieldBinding&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& installation_id() const { return installation_id_; }
  const identity::WindowsIdentity& identity() const { return identity_; }

  // {"profile", "commercialPublicKeys", "origins", "authorityPublicKey"}
  // of the profile; a missing member throws InvalidValue.
  json::Value approved() const;
  // The stored binding's payload after verifying it; none without a file.
  std::optional<json::Value> load() const;
  // Verifies and stores a new or renewed binding; its payload. On failure
  // the stored file is unchanged.
  json::Value accept(const json::Value& document, const json::Value& device,
                     const std::string& actor_id) const;
  // The profile extended by the binding: "scope", "tableIds", "ownerId",
  // "accountEmail", "tlsLeafExpiresAt" and, for the second version,
  // "demoWireVersion" 2.
  json::Value bound_profile() const;

  // The document check of its version.
  static json::Value verify_binding(const json::Value& document, const BootstrapCheck& check);

 private:
  std::optional<json::Value> read() const;
  json::Value describe_current() const;

  std::filesystem::path path_;
  json::Value profile_;
  std::string installation_id_;
  identity::WindowsIdentity identity_;
  identity::Protector protector_;
  std::function<double()> clock_;
};

}  // namespace zivora::field_owner
