#pragma once
// Percent escapes of addresses, queries and form bodies.
#include <cstddef>
#include <string>
#include <string_view>

namespace zivora {

// The value of a hexadecimal digit of either case, -1 for any other character.
int hex_value(char c);

// True when `text` holds "%" and two hexadecimal digits at `at`.
bool percent_escape_at(std::string_view text, std::size_t at);

// Every escape decoded; a "%" not followed by two hexadecimal digits stays
// as it is. With `plus_is_space`, "+" is a blank, as an HTML form writes it.
std::string percent_decoded(std::string_view text, bool plus_is_space = false);

// Every byte outside the unreserved characters (ASCII letters, digits and
// "-._~") escaped with upper-case digits.
std::string percent_encoded(std::string_view text);

}  // namespace zivora
