#pragma once
// UTF-8 text as the system checks and measures it: limits on names, notes
// and reasons count code points, never bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zivora {

// The code points of a UTF-8 text; nullopt when it is not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::u32string> code_points(std::string_view text);
std::string to_utf8(std::u32string_view text);

bool valid_utf8(std::string_view text);
// The number of code points of a valid UTF-8 text; nullopt when invalid.
std::optional<std::size_t> code_point_count(std::string_view text);
// The bytes that begin a character: the code points of a valid text (every
// JSON string is) without checking it, and a plain count for any bytes.
std::size_t character_count(std::string_view text);
// The first `limit` characters as character_count counts them: never cuts a
// valid character in half.
std::string first_characters(std::string_view text, std::size_t limit);

// White space as Unicode defines it (the characters a str.strip() removes).
bool unicode_space(char32_t c);
std::u32string trim_unicode_space(std::u32string_view text);
// A UTF-8 text without white space at either end; a text that is not UTF-8
// comes back as it is.
std::string trim_unicode_space(const std::string& text);

}  // namespace zivora
