#include "contract/owner_crypto/owner_crypto.h"

#include "common/random.h"
#include "common/secret_compare.h"

namespace zivora::owner {

std::vector<std::uint8_t> random_salt(std::size_t count) {
  const std::string bytes = random_bytes(count);
  return {bytes.begin(), bytes.end()};
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return constant_time_equals(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                              std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace zivora::owner
