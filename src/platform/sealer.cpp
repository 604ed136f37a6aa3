#include "platform/sealer.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/temporary_files.h"
#include "platform/user_folders.h"

namespace zivora::platform {
namespace {

constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The cipher interface counts in int.
constexpr std::size_t kMaxData = 0x7FFF0000;
constexpr char kMasterKeyName[] = "master.key";
constexpr char kDerivationLabel[] = "korvane-zivora seal v1";

// A key that wipes itself when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KdfDeleter {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

std::optional<std::string> read_machine_id(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string id;
  std::getline(in, id);
  while (!id.empty() && (id.back() == '\r' || id.back() == ' ' || id.back() == '\t')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

bool read_exact(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t count = ::read(fd, data + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  unsigned char extra;
  ssize_t count;
  do {
    count = ::read(fd, &extra, 1);
  } while (count < 0 && errno == EINTR);
  return count == 0;  // the file holds exactly the key
}

bool load_master_key(const std::filesystem::path& file, Key& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = read_exact(fd, key.bytes.data(), key.bytes.size());
  ::close(fd);
  return ok;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t count = ::write(fd, data + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Makes the master key once. Concurrent first seals of several processes
// agree on one key: each writes its own candidate and only the first link()
// to the final name succeeds; the others read the winner.
bool load_or_create_master_key(const std::filesystem::path& folder, Key& key) {
  std::filesystem::path file = folder / kMasterKeyName;
  if (load_master_key(file, key)) return true;

  std::error_code error;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;

  Key candidate;
  if (RAND_priv_bytes(candidate.bytes.data(), candidate.bytes.size()) != 1) return false;
  std::filesystem::path temporary;
  try {
    temporary = temporary_beside(folder / kMasterKeyName);
  } catch (const std::runtime_error&) {
    return false;
  }
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = write_all(fd, candidate.bytes.data(), candidate.bytes.size()) && ::fsync(fd) == 0;
  written = (::close(fd) == 0) && written;
  bool linked = written && ::link(temporary.c_str(), file.c_str()) == 0;
  ::unlink(temporary.c_str());
  if (linked) {
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
      ::fsync(folder_fd);
      ::close(folder_fd);
    }
  }
  return load_master_key(file, key);
}

bool derive(const Key& master, const std::string& machine_id, Key& derived) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return false;
  char digest[] = "SHA256";
  std::string salt = machine_id;
  std::string info = kDerivationLabel;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(master.bytes.data()), master.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(context.get(), derived.bytes.data(), derived.bytes.size(), params) == 1;
}

bool sealing_key(const std::filesystem::path& folder, const std::filesystem::path& machine_id_file,
                 bool create, Key& key) {
  std::optional<std::string> machine_id = read_machine_id(machine_id_file);
  if (!machine_id) return false;
  Key master;
  bool loaded = create ? load_or_create_master_key(folder, master)
                       : load_master_key(folder / kMasterKeyName, master);
  return loaded && derive(master, *machine_id, key);
}

}  // namespace

Sealer::Sealer() : key_folder_(default_key_folder()) {
  machine_id_file_ = "/etc/machine-id";
  std::error_code error;
  if (!std::filesystem::exists(machine_id_file_, error))
    machine_id_file_ = "/var/lib/dbus/machine-id";
}

Sealer::Sealer(std::filesystem::path key_folder, std::filesystem::path machine_id_file)
    : key_folder_(std::move(key_folder)), machine_id_file_(std::move(machine_id_file)) {}

std::filesystem::path Sealer::default_key_folder() {
  return user_folder("XDG_CONFIG_HOME", ".config") / "korvane-zivora-seal";
}

std::optional<std::string> Sealer::seal(std::string_view data) const {
  if (data.size() > kMaxData) return std::nullopt;
  Key key;
  if (!sealing_key(key_folder_, machine_id_file_, true, key)) return std::nullopt;
  std::string out(1 + kNonceSize + data.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kFormat;
  unsigned char* nonce = bytes + 1;
  unsigned char* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;

  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes, 1) != 1 ||
      EVP_EncryptUpdate(context.get(), body, &length,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), body + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + data.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> Sealer::unseal(std::string_view sealed) const {
  if (sealed.size() < 1 + kNonceSize + kTagSize || sealed.size() > kMaxData) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  if (bytes[0] != kFormat) return std::nullopt;
  Key key;
  if (!sealing_key(key_folder_, machine_id_file_, false, key)) return std::nullopt;
  const unsigned char* nonce = bytes + 1;
  const unsigned char* body = nonce + kNonceSize;
  std::size_t body_size = sealed.size() - 1 - kNonceSize - kTagSize;
  std::string out(body_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());

  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes, 1) != 1 ||
      EVP_DecryptUpdate(context.get(), plain, &length, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(body + body_size)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain + length, &final_length) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace zivora::platform
