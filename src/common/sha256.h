#pragma once
#include <string>
#include <string_view>

namespace zivora {

// Lowercase hexadecimal SHA-256 of the bytes. Throws OsError when the
// digest is unavailable.
std::string sha256_hex(std::string_view bytes);

}  // namespace zivora
