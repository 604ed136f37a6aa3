#include "capture/token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "common/errors.h"
#include "identity/base64.h"

namespace zivora::capture {

std::string random_token() {
  std::array<unsigned char, 32> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw OsError("no hay bytes aleatorios para un token");
  }
  std::string text = identity::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string digest(std::string_view value) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash;
  unsigned int size = 0;
  if (EVP_Digest(value.data(), value.size(), hash.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw OsError("SHA-256 no disponible");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[hash[i] >> 4]);
    hex.push_back(kHex[hash[i] & 0xf]);
  }
  return hex;
}

}  // namespace zivora::capture
