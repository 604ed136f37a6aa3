#include "owner/owner_crypto.h"

#include <openssl/crypto.h>

#include "common/random.h"

namespace zivora::owner {

std::vector<std::uint8_t> random_salt(std::size_t count) {
  const std::string bytes = random_bytes(count);
  return {bytes.begin(), bytes.end()};
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Verifiers all have one length, so only a damaged row differs in size.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zivora::owner
