// The Cookie header of a request.
#include "common/http_cookies.h"

#include <gtest/gtest.h>

namespace zivora::http {
namespace {

// One bad pair voids the good ones before it: "rur_panel=abc; broken" yields no cookies, not just
// rur_panel.
TEST(HttpCookies, CookieHeaderParsesWholeOrNotAtAll) {
  struct Case {
    const char* header;
    // std::nullopt means the header was refused, which differs from an empty Cookies, the result
    // for an empty header.
    std::optional<Cookies> expected;
  };
  // Of a repeated name the last value wins, so "old" then "new" leaves "new".
  const Case cases[] = {
      {"", Cookies{}},
      {"rur_panel=abc", Cookies{{"rur_panel", "abc"}}},
      {"a=1; rur_panel=abc;zivora_owner=x-y_z",
       Cookies{{"a", "1"}, {"rur_panel", "abc"}, {"zivora_owner", "x-y_z"}}},
      {"rur_panel=\"abc\"", Cookies{{"rur_panel", "abc"}}},
      {"rur_panel=old; rur_panel=new", Cookies{{"rur_panel", "new"}}},
      {"zivora_owner=", Cookies{{"zivora_owner", ""}}},
      {"a=1; ", Cookies{{"a", "1"}}},
      {"rur_panel=abc; broken", std::nullopt},
      {"rur_panel=abc; =1", std::nullopt},
      {"rur_panel=abc; b=x y", std::nullopt},
      {"rur_panel=abc; b=\"unclosed", std::nullopt},
      {"rur panel=abc", std::nullopt},
      {"rur_panel=a,b", std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets later rows run after a mismatch, so the header is printed to tell which one
    // failed.
    EXPECT_EQ(parse_cookies(c.header), c.expected) << c.header;
  }
}

}  // namespace
}  // namespace zivora::http
