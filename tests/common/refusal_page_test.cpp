// Which requests get the refusal as a page, and what the page holds.
#include "common/refusal_page.h"

#include <gtest/gtest.h>

namespace zivora {
namespace {

TEST(RefusalPage, OnlyABrowsersNavigationAsksForAPage) {
  const struct {
    const char* what;
    const char* accept;
    bool page;
  } cases[] = {
      {"Chromium opening an address",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8", true},
      {"a browser naming the type in capitals", "TEXT/HTML", true},
      {"blanks and a weight", "application/json , text/html ; q=0.5", true},
      {"a page's fetch", "*/*", false},
      {"no Accept header", "", false},
      {"a JSON client", "application/json", false},
      {"an image request", "image/avif,image/webp,image/*,*/*;q=0.8", false},
      {"HTML refused by a zero weight", "text/html;q=0, */*", false},
      {"HTML refused by a zero weight with decimals", "text/html; Q=0.000", false},
      {"a type that only begins like HTML", "text/html5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_for_page(c.accept), c.page) << c.what;
}

TEST(RefusalPage, ShowsTheMessageEscapedInASpanishPage) {
  // The title holds angle brackets, an ampersand and quotes, and it is shown twice, so both the
  // title element and the heading are checked for escaping.
  const std::string page = refusal_page("Enlace <vencido> & \"roto\"", "Pide otro en la mesa.");
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"es\">")) << page;
  EXPECT_NE(page.find("<title>Enlace &lt;vencido&gt; &amp; &quot;roto&quot; · Korvane Zivora Z9Q"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<main><h1>Enlace &lt;vencido&gt; &amp; &quot;roto&quot;</h1>"
                      "<p>Pide otro en la mesa.</p></main>"),
            std::string::npos)
      << page;
  // Without a second argument the page has no paragraph at all, not an empty one.
  EXPECT_EQ(refusal_page("Sin detalle").find("<p>"), std::string::npos);
}

}  // namespace
}  // namespace zivora
