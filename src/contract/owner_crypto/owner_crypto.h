#pragma once
// The small cryptographic pieces of the owner account, shared with the
// Center's local operator: random salts, the password verifier and
// constant-time comparison.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zivora::owner_crypto {

// Bytes from the operating system's cryptographic generator, as a salt is
// stored.
std::vector<std::uint8_t> random_salt(std::size_t count);
// Equal length and bytes, in a time that does not depend on where they differ.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

inline constexpr std::size_t kVerifierBytes = 32;
// The 32-byte scrypt verifier (N 16384, r 8, p 1) of a password's UTF-8
// bytes with a salt.
std::vector<std::uint8_t> password_verifier(std::string_view password,
                                            std::span<const std::uint8_t> salt);

}  // namespace zivora::owner_crypto
