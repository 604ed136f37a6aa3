/*
 * Decides from an Accept header whether a page is wanted, and builds that page. The header is cut
 * at commas into ranges and a range at semicolons into parameters, each a view into the caller's
 * text, and the first text/html range settles the answer.
 */
#include "common/refusal_page.h"

#include "common/html_text.h"
#include "common/http_headers.h"

namespace zivora {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the parameters of a media range (after its ";") set q to zero,
// which refuses the type.
bool refused(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::size_t end = parameters.find(';');
    std::string_view parameter = trimmed(parameters.substr(0, end));
    // Advancing before the parameter is judged keeps the `continue` below from meeting the same
    // one again; after the last ";" the view is empty and the loop ends.
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    if (parameter.size() < 2 || !http::iequals(parameter.substr(0, 2), "q=")) continue;
    const std::string_view value = trimmed(parameter.substr(2));
    // The first q decides. "0" and "0.000" hold nothing but zeros and dots and refuse; "0.1" and
    // an empty value don't.
    return !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool asks_for_page(std::string_view accept) {
  while (!accept.empty()) {
    const std::size_t end = accept.find(',');
    const std::string_view range = accept.substr(0, end);
    accept = end == std::string_view::npos ? std::string_view() : accept.substr(end + 1);
    const std::size_t semicolon = range.find(';');
    const std::string_view type = trimmed(range.substr(0, semicolon));
    if (!http::iequals(type, "text/html")) continue;
    // With "text/html;q=0, text/html" the answer is false, since later ranges are not looked at.
    return semicolon == std::string_view::npos || !refused(range.substr(semicolon + 1));
  }
  return false;
}

std::string refusal_page(std::string_view heading, std::string_view detail) {
  // Escaped once and used twice, in the title and in the heading.
  const std::string title = html_escaped(heading);
  std::string page =
      "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
      title +
      " · Korvane Zivora Z9Q</title><link rel=\"icon\" href=\"/app-icon.png\">"
      "<style>body{font:18px/1.5 system-ui,sans-serif;background:#0b1220;color:#eef3fb;"
      "max-width:40rem;margin:0 auto;padding:2rem 1.25rem}h1{font-size:1.5rem}</style>"
      "</head><body><main><h1>" +
      title + "</h1>";
  if (!detail.empty()) page += "<p>" + html_escaped(detail) + "</p>";
  return page + "</main></body></html>";
}

}  // namespace zivora
