#include "contract/transmission_contract/device_key.h"

#include <openssl/crypto.h>

#include "common/file_bytes.h"
#include "contract/identity/atomic_json.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/key_files.h"
#include "platform/errors.h"

namespace zivora::contract {
namespace {

constexpr std::size_t kPrivateSize = 32;  // a raw Ed25519 private key

// A Key seen from inside, for its file.
struct StoredKey : Key {
  explicit StoredKey(std::string kid) : Key(std::move(kid)) {}
  StoredKey(std::string kid, std::string_view raw_private) : Key(std::move(kid), raw_private) {}
  using Key::raw_private;
};

}  // namespace

DeviceKey::Stored::~Stored() { OPENSSL_cleanse(raw_private.data(), raw_private.size()); }

DeviceKey::DeviceKey(std::filesystem::path path, const identity::Protector& protector)
    : DeviceKey(path, load_or_create(path, protector)) {}

DeviceKey::DeviceKey(std::filesystem::path path, Stored stored)
    : Key(std::move(stored.kid), stored.raw_private), path_(std::move(path)) {}

DeviceKey::Stored DeviceKey::load_or_create(const std::filesystem::path& path,
                                            const identity::Protector& protector) {
  const auto lock = lock_key_file(path);
  if (std::filesystem::exists(path)) {
    const json::Value file = parse(read_file_bytes(path));
    Stored stored;
    stored.raw_private = unb64(protector(file.at("private").get<std::string>(), true));
    if (stored.raw_private.size() != kPrivateSize) {
      throw InvalidValue("Clave del dispositivo guardada no válida");
    }
    stored.kid = file.at("key_id").get<std::string>();
    // Catches a private part of another key, a key id that differs from the
    // record's, and any edit of the record. Compared as unordered objects:
    // the file holds its members sorted.
    const nlohmann::json computed = StoredKey(stored.kid, stored.raw_private).public_record();
    require(computed == nlohmann::json(file.at("public")), 503, "RECOVERY_REQUIRED",
            "Device key metadata mismatch");
    return stored;
  }
  const StoredKey fresh("device-" + uid());
  Stored stored{fresh.kid(), fresh.raw_private()};
  json::Value file = json::Value::object();
  file["key_id"] = stored.kid;
  file["public"] = fresh.public_record();
  file["private"] = protector(b64(stored.raw_private), false);
  identity::atomic_json(path, file);
  return stored;
}

}  // namespace zivora::contract
