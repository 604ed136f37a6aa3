// Query strings read as HTML forms.
#include "common/form_query.h"

#include "common/percent_encoding.h"

#include <gtest/gtest.h>

namespace zivora {
namespace {

TEST(FormQuery, FirstNonEmptyValueDecoded) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"delay=5", "delay", "5"},
      {"a=1&delay=07&delay=9", "delay", "07"},
      {"delay=&delay=3", "delay", "3"},
      {"delay", "delay", std::nullopt},
      {"", "delay", std::nullopt},
      {"d%65lay=%2B5", "delay", "+5"},
      {"delay=+5", "delay", " 5"},
      {"at=%C3%B1", "at", "\xC3\xB1"},
      {"at=%zz%4", "at", "%zz%4"},
      {"sessionId=a%26b&x=1", "sessionId", "a&b"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_value(c.query, c.name), c.value) << c.query;
}

TEST(PercentEncoding, EscapesAllButTheUnreservedAndDecodesBack) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"aZ09-._~", "aZ09-._~"},
      {"user@sala:cla/ve#1 +", "user%40sala%3Acla%2Fve%231%20%2B"},
      {"\xC3\xB1%", "%C3%B1%25"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encoded(c.text), c.encoded) << c.text;
    EXPECT_EQ(percent_decoded(c.encoded), c.text) << c.encoded;
  }
  EXPECT_EQ(percent_decoded("a+b%2B"), "a+b+");
  EXPECT_EQ(percent_decoded("a+b%2B", true), "a b+");
  EXPECT_EQ(percent_decoded("%"), "%");
}

}  // namespace
}  // namespace zivora
