#pragma once
// Random credentials and their stored digest.
#include <string>
#include <string_view>

namespace zivora::capture {

// 32 bytes from the operating system's cryptographic generator in URL-safe
// base64 without padding: 43 characters.
std::string random_token();

// Lowercase hexadecimal SHA-256 of the text's bytes: how a token is stored.
std::string digest(std::string_view value);

}  // namespace zivora::capture
