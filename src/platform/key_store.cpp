#include "platform/key_store.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/temporary_files.h"
#include "platform/user_folders.h"

namespace zivora::platform {
namespace {

using namespace key_status;

constexpr char kFileMagic[] = "KZK1";
constexpr std::size_t kFileMagicSize = 4;
constexpr char kKeySuffix[] = ".key";
constexpr std::uint32_t kAllUsages = 0x00FFFFFF;
constexpr std::uint32_t kDefaultLength = 2048;
constexpr std::uint32_t kMinimumLength = 1024;
constexpr std::uint32_t kMaximumLength = 16384;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BignumDeleter {
  void operator()(BIGNUM* number) const { BN_free(number); }
};

// A string of secret bytes that is wiped when it goes out of scope.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct Storage {
  std::filesystem::path folder;
  Sealer sealer;
};

// Key names become file names: only letters, digits, "-" and "_", so that
// no name can reach outside the key folder.
bool valid_key_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::filesystem::path key_file(const Storage& storage, std::string_view name) {
  return storage.folder / (std::string(name) + kKeySuffix);
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t get_u32(std::string_view in, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

void put_blob_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

bool fsync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool ensure_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(folder, error);
}

// Writes a new key file that no other key file of that name preceded: the
// content goes to a private temporary file, which link() then publishes
// under the key's name only when that name is still free.
KeyStatus publish_key_file(const Storage& storage, std::string_view name,
                           const std::string& content) {
  if (!ensure_folder(storage.folder)) return kStorageFailure;
  std::filesystem::path temporary;
  try {
    temporary = temporary_beside(storage.folder / std::string(name));
  } catch (const std::runtime_error&) {
    return kStorageFailure;
  }
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kStorageFailure;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    ssize_t count = ::write(fd, content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR) continue;
    ok = count > 0;
    if (ok) done += static_cast<std::size_t>(count);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  KeyStatus status = kStorageFailure;
  if (ok) {
    if (::link(temporary.c_str(), key_file(storage, name).c_str()) == 0) {
      status = kOk;
    } else if (errno == EEXIST) {
      status = kKeyExists;
    }
  }
  ::unlink(temporary.c_str());
  if (status == kOk) fsync_folder(storage.folder);
  return status;
}

class SoftwareKey : public StoredKey {
 public:
  SoftwareKey(std::shared_ptr<const Storage> storage, std::string name)
      : storage_(std::move(storage)), name_(std::move(name)) {}
  SoftwareKey(std::shared_ptr<const Storage> storage, std::string name, Pkey key,
              std::uint32_t usage)
      : storage_(std::move(storage)),
        name_(std::move(name)),
        key_(std::move(key)),
        usage_(usage),
        length_(static_cast<std::uint32_t>(EVP_PKEY_get_bits(key_.get()))) {}

  KeyStatus set_property(std::string_view name, std::uint32_t value) override {
    if (key_) return kBadKeyState;
    if (name == kLengthProperty) {
      if (value < kMinimumLength || value > kMaximumLength || value % 8 != 0)
        return kInvalidParameter;
      length_ = value;
      return kOk;
    }
    if (name == kExportPolicyProperty) {
      // This provider has no way to hand out a private key; only the policy
      // that says so is accepted.
      return value == 0 ? kOk : kNotSupported;
    }
    if (name == kKeyUsageProperty) {
      if (value == 0 || (value & ~kAllUsages) != 0) return kInvalidParameter;
      usage_ = value;
      return kOk;
    }
    return kNotSupported;
  }

  KeyStatus get_property(std::string_view name, std::uint32_t& value) override {
    if (name == kLengthProperty) {
      value = length_;
    } else if (name == kExportPolicyProperty) {
      value = 0;
    } else if (name == kKeyUsageProperty) {
      value = usage_;
    } else {
      return kNotSupported;
    }
    return kOk;
  }

  KeyStatus finalize() override {
    if (key_) return kBadKeyState;
    if (std::error_code error; std::filesystem::exists(key_file(*storage_, name_), error)) {
      return kKeyExists;
    }
    Pkey generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(length_)));
    if (!generated) return kStorageFailure;

    Secret payload;
    put_u32(payload.bytes, usage_);
    unsigned char* der = nullptr;
    int der_size = i2d_PrivateKey(generated.get(), &der);
    if (der_size <= 0) return kStorageFailure;
    payload.bytes.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size));
    OPENSSL_clear_free(der, static_cast<std::size_t>(der_size));

    std::optional<std::string> sealed = storage_->sealer.seal(payload.bytes);
    if (!sealed) return kStorageFailure;
    KeyStatus status =
        publish_key_file(*storage_, name_, std::string(kFileMagic, kFileMagicSize) + *sealed);
    if (status != kOk) return status;
    key_ = std::move(generated);
    return kOk;
  }

  KeyStatus export_public(std::string_view blob_type, std::vector<std::uint8_t>& blob) override {
    if (!key_) return kBadKeyState;
    if (blob_type != kRsaPublicBlob) return kNotSupported;
    BIGNUM* raw_modulus = nullptr;
    BIGNUM* raw_exponent = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &raw_modulus);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &raw_exponent);
    std::unique_ptr<BIGNUM, BignumDeleter> modulus(raw_modulus);
    std::unique_ptr<BIGNUM, BignumDeleter> exponent(raw_exponent);
    if (!modulus || !exponent) return kStorageFailure;
    auto modulus_size = static_cast<std::uint32_t>(BN_num_bytes(modulus.get()));
    auto exponent_size = static_cast<std::uint32_t>(BN_num_bytes(exponent.get()));
    blob.clear();
    put_blob_u32(blob, kRsaPublicMagic);
    put_blob_u32(blob, static_cast<std::uint32_t>(BN_num_bits(modulus.get())));
    put_blob_u32(blob, exponent_size);
    put_blob_u32(blob, modulus_size);
    put_blob_u32(blob, 0);
    put_blob_u32(blob, 0);
    std::size_t offset = blob.size();
    blob.resize(offset + exponent_size + modulus_size);
    BN_bn2bin(exponent.get(), blob.data() + offset);
    BN_bn2bin(modulus.get(), blob.data() + offset + exponent_size);
    return kOk;
  }

  KeyStatus sign_hash(std::string_view hash_algorithm, std::span<const std::uint8_t> digest,
                      std::vector<std::uint8_t>& signature) override {
    if (!key_) return kBadKeyState;
    if ((usage_ & kUsageSigning) == 0) return kNotPermitted;
    if (hash_algorithm != kSha256 || digest.size() != 32) return kInvalidParameter;
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t size = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1) {
      return kStorageFailure;
    }
    signature.assign(size, 0);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, digest.data(), digest.size()) != 1) {
      return kStorageFailure;
    }
    signature.resize(size);
    return kOk;
  }

  KeyStatus remove() override {
    // A key that was never finalized exists nowhere but in this object.
    if (!key_) return kOk;
    key_.reset();
    if (::unlink(key_file(*storage_, name_).c_str()) != 0) {
      return errno == ENOENT ? kNoSuchKey : kStorageFailure;
    }
    fsync_folder(storage_->folder);
    return kOk;
  }

 private:
  std::shared_ptr<const Storage> storage_;
  std::string name_;
  Pkey key_;  // set once finalized or opened
  std::uint32_t usage_ = kAllUsages;
  std::uint32_t length_ = kDefaultLength;
};

class SoftwareProvider : public KeyStorageProvider {
 public:
  explicit SoftwareProvider(std::shared_ptr<const Storage> storage)
      : storage_(std::move(storage)) {}

  KeyStatus get_property(std::string_view name, std::uint32_t& value) override {
    if (name != kImplTypeProperty) return kNotSupported;
    value = kImplSoftware;
    return kOk;
  }

  KeyStatus open_key(std::string_view key_name, std::unique_ptr<StoredKey>& key) override {
    if (!valid_key_name(key_name)) return kInvalidParameter;
    int fd = ::open(key_file(*storage_, key_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? kNoSuchKey : kStorageFailure;
    std::string content;
    char buffer[4096];
    for (;;) {
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        ::close(fd);
        return kStorageFailure;
      }
      if (count == 0) break;
      content.append(buffer, static_cast<std::size_t>(count));
      if (content.size() > 1 << 20) break;  // far beyond any key file
    }
    ::close(fd);
    if (content.size() < kFileMagicSize || content.compare(0, kFileMagicSize, kFileMagic) != 0) {
      return kBadData;
    }
    std::optional<std::string> unsealed =
        storage_->sealer.unseal(std::string_view(content).substr(kFileMagicSize));
    if (!unsealed) return kBadData;
    Secret payload{std::move(*unsealed)};
    if (payload.bytes.size() < 4) return kBadData;
    std::uint32_t usage = get_u32(payload.bytes, 0);
    const auto* der = reinterpret_cast<const unsigned char*>(payload.bytes.data() + 4);
    const unsigned char* cursor = der;
    long der_size = static_cast<long>(payload.bytes.size() - 4);
    Pkey parsed(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, der_size));
    if (!parsed || cursor != der + der_size) return kBadData;
    key = std::make_unique<SoftwareKey>(storage_, std::string(key_name), std::move(parsed), usage);
    return kOk;
  }

  KeyStatus create_key(std::string_view algorithm, std::string_view key_name,
                       std::unique_ptr<StoredKey>& key) override {
    if (algorithm != kRsaAlgorithm) return kNotSupported;
    if (!valid_key_name(key_name)) return kInvalidParameter;
    if (std::error_code error; std::filesystem::exists(key_file(*storage_, key_name), error)) {
      return kKeyExists;
    }
    key = std::make_unique<SoftwareKey>(storage_, std::string(key_name));
    return kOk;
  }

 private:
  std::shared_ptr<const Storage> storage_;
};

}  // namespace

DeviceKeyStore::DeviceKeyStore() : DeviceKeyStore(default_key_folder(), Sealer()) {}

DeviceKeyStore::DeviceKeyStore(std::filesystem::path key_folder, Sealer sealer)
    : key_folder_(std::move(key_folder)), sealer_(std::move(sealer)) {}

std::filesystem::path DeviceKeyStore::default_key_folder() {
  return user_folder("XDG_DATA_HOME", ".local/share") / "korvane-zivora-keys";
}

KeyStatus DeviceKeyStore::open_provider(std::string_view name,
                                        std::unique_ptr<KeyStorageProvider>& provider) {
  if (name == kTpmProvider) return kDeviceUnavailable;
  if (name != kSoftwareProvider) return kNoSuchProvider;
  provider = std::make_unique<SoftwareProvider>(
      std::make_shared<const Storage>(Storage{key_folder_, sealer_}));
  return kOk;
}

}  // namespace zivora::platform
