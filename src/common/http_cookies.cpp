/*
 * Parses a Cookie header into a name-to-value map, all or nothing: pairs are cut at semicolons,
 * trimmed and checked character by character, and one malformed pair rejects the whole header. An
 * empty header gives an empty map, not a failure.
 */
#include "common/http_cookies.h"

namespace zivora::http {
namespace {

bool is_token_char(unsigned char c) {
  bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alnum || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// The octets a cookie value may hold unquoted: printable ASCII but blank,
// double quote, comma, semicolon and backslash.
bool is_cookie_octet(unsigned char c) {
  // The gaps are 0x22, 0x2c, 0x3b and 0x5c; bytes above 0x7e fail too.
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<Cookies> parse_cookies(std::string_view header) {
  Cookies cookies;
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view pair = trim_blanks(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    // Tolerates doubled or trailing semicolons.
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view name = trim_blanks(pair.substr(0, equals));
    std::string_view value = trim_blanks(pair.substr(equals + 1));
    if (name.empty()) return std::nullopt;
    for (unsigned char c : name) {
      if (!is_token_char(c)) return std::nullopt;
    }
    // Needs two characters, so a lone quote stays and fails the check below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    for (unsigned char c : value) {
      if (!is_cookie_octet(c)) return std::nullopt;
    }
    // The last duplicate wins: a=1; a="2" gives 2.
    cookies.insert_or_assign(std::string(name), std::string(value));
  }
  return cookies;
}

}  // namespace zivora::http
