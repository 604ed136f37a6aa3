#include "common/sha256.h"

#include <openssl/evp.h>

#include "common/random.h"
#include "platform/errors.h"

namespace zivora {

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw OsError("SHA-256 no disponible");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

}  // namespace zivora
