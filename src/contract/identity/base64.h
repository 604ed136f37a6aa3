#pragma once
// Standard base64 (RFC 4648 section 4) and its strict reading.
//
// Bytes travel in std::string; the text forms are pure ASCII.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zivora::identity {

// The most characters that decode() reads: 24576 bytes.
inline constexpr std::size_t MAX_DOCUMENT = 32768;

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Accepts exactly groups of four alphabet characters, optionally ending in a
// group of two characters and "==" or three characters and "="; refuses every
// other character (blanks, line breaks, the URL-safe "-" and "_"). Unused low
// bits of the last character are ignored (QR== and QQ== are both "A").
// No length limit. nullopt when refused.
std::optional<std::string> decode_strict_base64(std::string_view text);

// decode_strict_base64 of a text of at most MAX_DOCUMENT characters; throws
// VerificationError "invalid_document" otherwise.
std::string decode(std::string_view text);

}  // namespace zivora::identity
