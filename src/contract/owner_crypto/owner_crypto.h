#pragma once
// The small cryptographic pieces of the owner account: random salts and
// constant-time comparison.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zivora::owner {

// Bytes from the operating system's cryptographic generator, as a salt is
// stored.
std::vector<std::uint8_t> random_salt(std::size_t count);
// Equal length and bytes, in a time that does not depend on where they differ.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace zivora::owner
