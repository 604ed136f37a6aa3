// The one reading of Content-Length.
#include "common/content_length.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zivora::http {
namespace {

TEST(ContentLength, ReadsLikeAnInteger) {
  const struct {
    const char* header;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"65536", 65536},
      {" 12 ", 12},
      {"+7", 7},
      {"-1", -1},
      {"-0", 0},
      {"0012", 12},
      {"99999999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999999999", -std::numeric_limits<std::int64_t>::max()},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"2, 2", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_length_value(c.header), c.expected) << c.header;
}

TEST(ContentLength, RepeatedFieldsMustAgree) {
  const struct {
    std::vector<const char*> fields;
    std::optional<std::int64_t> length;  // nothing: malformed
  } cases[] = {
      {{}, 0},
      {{"5"}, 5},
      {{"5", "5"}, 5},
      {{"5", "+5"}, 5},
      {{"5", "6"}, std::nullopt},
      {{"5", "abc"}, std::nullopt},
      {{"abc", "5"}, std::nullopt},
      {{"-1"}, -1},
  };
  for (const auto& c : cases) {
    AnnouncedLength announced;
    for (const char* field : c.fields) announced.add(field);
    EXPECT_EQ(announced.length(), c.length) << c.fields.size() << " fields";
  }
}

}  // namespace
}  // namespace zivora::http
