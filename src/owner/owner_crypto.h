#pragma once
// The small cryptographic pieces of the owner account: random salts and
// session tokens, token keys and constant-time comparison.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::owner {

// Bytes from the operating system's cryptographic generator.
std::vector<std::uint8_t> random_bytes(std::size_t count);
// 32 random bytes in URL-safe base64 without padding: 43 characters.
std::string new_session_token();
// Equal length and bytes, in a time that does not depend on where they differ.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Characters of a UTF-8 text (its code points), not bytes.
std::size_t character_count(std::string_view text);

}  // namespace zivora::owner
