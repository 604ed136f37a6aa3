/*
 * Checks the UTF-8 helpers and the makers of random identifiers against tables of literal inputs
 * and expected results. The text tests put counting, validation, conversion and trimming through
 * the same valid and malformed bytes, so that the helpers must agree with each other. The random
 * test can't predict content, so it checks the form of the values and that the tokens of one run
 * differ.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/random.h"
#include "common/utf8.h"

namespace zivora {
namespace {

TEST(Utf8Test, CountsCodePointsAndRefusesWhatIsNotUtf8) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"", 0},
      {"mesa", 4},
      {"Año café", 8},
      {"\xF0\x9F\x8E\xB1", 1},             // one emoji, four bytes
      {"\xC0\xAF", std::nullopt},          // overlong "/"
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"abc\xE2\x82", std::nullopt},       // cut inside a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_point_count(c.text), c.count) << c.text;
    EXPECT_EQ(valid_utf8(c.text), c.count.has_value()) << c.text;
    // The round trip runs only for valid text, because the result of code_points is dereferenced.
    if (c.count) {
      EXPECT_EQ(character_count(c.text), *c.count) << c.text;
      EXPECT_EQ(to_utf8(*code_points(c.text)), c.text);
    }
  }
  EXPECT_EQ(to_utf8(trim_unicode_space(*code_points("\xC2\xA0 Ana\xE3\x80\x80\t"))), "Ana");
  EXPECT_EQ(trim_unicode_space(std::string("\xC2\xA0 Ana\xE3\x80\x80\t")), "Ana");
  // Malformed text comes back untouched: even the plain spaces around the two bad bytes stay.
  EXPECT_EQ(trim_unicode_space(std::string(" \xC0\xAF ")), " \xC0\xAF ");
}

// Every limit on a message or reason cuts here, so a cut never splits a
// character, whatever the bytes.
TEST(Utf8Test, FirstCharactersNeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  const Case cases[] = {
      {"shorter than the limit", "mesa", 10, "mesa"},
      {"exactly the limit", "mesa", 4, "mesa"},
      {"accented", "Año café", 3, "Año"},
      {"four-byte character kept whole",
       "a\xF0\x9F\x8E\xB1"
       "b",
       2, "a\xF0\x9F\x8E\xB1"},
      {"zero", "mesa", 0, ""},
      {"not UTF-8 counts lead bytes", "\xC0\xAF\xC0\xAFz", 1, "\xC0\xAF"},
      {"stray continuation bytes stay with what they follow",
       "\x80\x80"
       "ab",
       1,
       "\x80\x80"
       "a"},
  };
  // The limit counts characters, not bytes: a limit of 2 on "a", the emoji and "b" keeps 1 + 4 = 5
  // bytes.
  for (const Case& c : cases) EXPECT_EQ(first_characters(c.text, c.limit), c.kept) << c.name;
}

TEST(RandomTest, TokensAndIdentifiersHaveTheirFormsAndDoNotRepeat) {
  // In unpadded base64url 32 bytes take 43 characters, and the 24 bytes asked for below take 192 /
  // 6 = 32.
  const std::regex token("[A-Za-z0-9_-]{43}");
  const std::regex share("[A-Za-z0-9_-]{32}");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex uuid_hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = random_token();
    EXPECT_TRUE(std::regex_match(t, token)) << t;
    EXPECT_TRUE(std::regex_match(random_token(24), share));
    const std::string id = uuid4();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    EXPECT_TRUE(std::regex_match(uuid4_hex(), uuid_hex));
    EXPECT_TRUE(seen.insert(t).second);
  }
  // The explicit length keeps the leading zero byte, where the bare literal would end at once.
  EXPECT_EQ(hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(random_bytes(0), "");
}

}  // namespace
}  // namespace zivora
