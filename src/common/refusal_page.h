#pragma once
// A refusal shown to a person: a browser that opens an address gets a small
// Spanish page with the message, where a program or a page's own script
// keeps the JSON answer it reads. Every server of the system answers its
// page refusals through these two.
#include <string>
#include <string_view>

namespace zivora {

// Whether a request's Accept header asks for an HTML page, as a browser's
// navigation does ("text/html" among its media ranges, not at q=0); a
// script's fetch and a program's request ask for anything ("*/*") or name
// JSON.
bool asks_for_page(std::string_view accept);

// The page: `heading` as its title and heading, `detail` as a paragraph
// under it when not empty. Both are escaped.
std::string refusal_page(std::string_view heading, std::string_view detail = {});

inline constexpr std::string_view kRefusalPageType = "text/html; charset=utf-8";

}  // namespace zivora
