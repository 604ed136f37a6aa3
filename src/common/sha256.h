#pragma once
#include <string>
#include <string_view>

namespace zivora {

// The 32 bytes of the SHA-256 digest of the bytes. Throws OsError when the
// digest is unavailable.
std::string sha256(std::string_view bytes);
// The same digest in lowercase hexadecimal: how tokens are stored.
std::string sha256_hex(std::string_view bytes);

}  // namespace zivora
