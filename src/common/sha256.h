#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace zivora {

// The 32 bytes of the SHA-256 digest of the bytes. Throws OsError when the
// digest is unavailable.
std::string sha256(std::string_view bytes);
// The same digest in lowercase hexadecimal: how tokens are stored.
std::string sha256_hex(std::string_view bytes);

// The lowercase hexadecimal digest of a file's content, read in blocks so
// that a file of any size needs a block of memory. Throws
// std::filesystem::filesystem_error when it cannot be opened or read.
std::string file_sha256_hex(const std::filesystem::path& path);

}  // namespace zivora
