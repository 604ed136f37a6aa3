#pragma once
// The Ed25519 key with which a table or Center signs its own contract
// documents, kept across restarts: the first construction on a path makes
// the key and writes it with its private part sealed by the protector;
// every later one loads it and checks that the stored public record still
// belongs to it. The key file is never replaced, repaired or deleted here.
#include <filesystem>
#include <string>

#include "contract/identity/protect.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"

namespace zivora::contract {

class DeviceKey : public Key {
 public:
  // Loads the key file at `path` or, when nothing is there, makes a key
  // "device-" + uid() and writes {"key_id", "private", "public"}; both under
  // the lock file beside it ("device.json" → "device.lock"), so that two
  // processes on one absent path end with one key. Throws, changing no
  // file: the lock's IdentityError, Fault 422 "Invalid JSON", a lookup or
  // type error for a missing member, the protector's error, Fault 401
  // "Invalid encoding", InvalidValue for other than 32 bytes, Fault 503
  // "RECOVERY_REQUIRED" "Device key metadata mismatch".
  DeviceKey(std::filesystem::path path, const identity::Protector& protector);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Stored {
    ~Stored();
    std::string kid;
    std::string raw_private;
  };
  DeviceKey(std::filesystem::path path, Stored stored);
  static Stored load_or_create(const std::filesystem::path& path,
                               const identity::Protector& protector);

  std::filesystem::path path_;
};

}  // namespace zivora::contract
