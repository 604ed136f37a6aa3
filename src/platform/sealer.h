#pragma once
// Sealing of small secrets for the current user account on this machine.
//
// Sealed bytes are AES-256-GCM under a key derived (HKDF-SHA256) from a
// per-user 32-byte master key and the machine's identifier, so a sealed blob
// opens only for the same account on the same machine. The master key lives
// in a 0700 folder of the user's configuration, outside every data folder,
// as a 0600 file; it is made on the first seal and never replaced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zivora::platform {

class Sealer {
 public:
  // The current user's key folder (default_key_folder) and the machine
  // identifier of /etc/machine-id (else /var/lib/dbus/machine-id).
  Sealer();
  Sealer(std::filesystem::path key_folder, std::filesystem::path machine_id_file);

  // $XDG_CONFIG_HOME/korvane-zivora-seal, else ~/.config/korvane-zivora-seal.
  static std::filesystem::path default_key_folder();

  // Both answer nullopt on every failure, whatever its cause, the way the
  // account's data protection answers only success or failure.
  std::optional<std::string> seal(std::string_view data) const;
  std::optional<std::string> unseal(std::string_view sealed) const;

  const std::filesystem::path& key_folder() const { return key_folder_; }

 private:
  std::filesystem::path key_folder_;
  std::filesystem::path machine_id_file_;
};

}  // namespace zivora::platform
