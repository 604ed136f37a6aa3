#pragma once
// The installation identity: the identity folder, the installation
// identifier made once, and the device identity of that folder.
//
// The table server's store builds one at start-up and keeps it for the life
// of the process; after construction it is read-only.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contract/identity/file_lock.h"
#include "contract/identity/windows_identity.h"

namespace zivora::identity {

// A UUID in any of the usual spellings (hyphens, braces, "urn:uuid:", any
// letter case) in lower-case hyphenated form; none for anything else.
std::optional<std::string> parse_uuid(std::string_view text);

// The identifier an InstallationIdentity of `data_folder` made, for another
// process of the table that only reads it: creates and locks nothing (the
// file is replaced whole); empty while none is there or it is unreadable.
std::string recorded_installation_id(const std::filesystem::path& data_folder);

class InstallationIdentity {
 public:
  struct Options {
    // Empty: this machine's key storage of the current user.
    WindowsIdentity::Binding key_store;
    std::chrono::duration<double> lock_timeout = kDefaultLockTimeout;
  };

  // Creates "<data_folder>/identity" and, under its "identity.lock", writes
  // "installation.json" when it is missing and reads the identifier from it.
  // Throws zivora::OsError only when the identity folder cannot be created;
  // every problem with the identifier leaves installation_id() empty. Must not
  // run while this process holds "identity.lock".
  explicit InstallationIdentity(const std::filesystem::path& data_folder);
  InstallationIdentity(const std::filesystem::path& data_folder, Options options);
  InstallationIdentity(const InstallationIdentity&) = delete;
  InstallationIdentity& operator=(const InstallationIdentity&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  // Canonical lower-case UUID text, or empty when it could not be established.
  const std::string& installation_id() const { return installation_id_; }
  // Exists whether or not the device key has been created.
  WindowsIdentity& identity() { return identity_; }
  const WindowsIdentity& identity() const { return identity_; }

 private:
  std::filesystem::path directory_;
  std::string installation_id_;
  WindowsIdentity identity_;
};

}  // namespace zivora::identity
