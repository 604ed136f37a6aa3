#pragma once
// Randomness from the operating system's cryptographic generator: tokens,
// identifiers and raw bytes. Every function throws OsError when the
// generator fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace zivora {

std::string random_bytes(std::size_t count);
// `bytes` random bytes in URL-safe base64 without padding (32 bytes: 43
// characters), the form of every token the system hands out.
std::string random_token(std::size_t bytes = 32);
// `count` decimal digits, each uniform over 0-9 (leading zeros included):
// the one-use codes people type.
std::string random_digits(std::size_t count);
// A random version-4 UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lowercase.
std::string uuid4();
// The same 128 bits as 32 lowercase hexadecimal digits without dashes.
std::string uuid4_hex();
// Lowercase hexadecimal form of bytes.
std::string hex(std::string_view bytes);

}  // namespace zivora
