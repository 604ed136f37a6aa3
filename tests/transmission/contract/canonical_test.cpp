/*
 * Pins the exact text that canonical() writes for JSON values under RFC 8785, mostly by comparing
 * its output with a literal. The cases cover escapes, member order, number formatting, refused
 * values and independence from the input's layout. Non-ASCII characters in the expected strings
 * are spelled as UTF-8 byte escapes, so the comparison does not depend on the encoding of the
 * source.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "contract/transmission_contract/encoding.h"
#include "platform/errors.h"

namespace zivora::contract {
namespace {

using json::Value;

TEST(Rfc8785Test, WritesTheSampleOfSection322) {
  const std::string input = R"({
    "numbers": [333333333.33333329, 1E30, 4.50,
                2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  EXPECT_EQ(canonical(parse(input)),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(Rfc8785Test, SortsMembersByUtf16CodeUnitsAsSection323) {
  const Value value = parse(R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })");
  // UTF-16 order differs from UTF-8 byte order in the last two members. The emoji starts with the
  // surrogate D83D and so precedes U+FB33, although its first UTF-8 byte, F0, is greater than EF.
  EXPECT_EQ(canonical(value),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet "
            "With Dagesh\"}");
}

TEST(Rfc8785Test, WritesEveryNumberOfAppendixB) {
  // Inputs are bit patterns, so no decimal parsing can round them first. Neighbouring doubles must
  // each get their own shortest text, zero loses its sign, and exponents start at 1e+21: the
  // double just below it is still written as 21 plain digits.
  const struct {
    std::uint64_t bits;
    const char* text;
  } cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(Value(std::bit_cast<double>(c.bits))), c.text) << std::hex << c.bits;
  }
}

TEST(Rfc8785Test, RefusesValuesOutsideItsDomain) {
  // The integer limit is 2^53 - 1 in either direction, because from 2^53 on, different integers
  // can share one double. It applies to integer-typed values only: the double 2^53 is accepted in
  // the number table above. The nested case shows that the check reaches inside arrays and
  // objects.
  const Value refused[] = {
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value(std::numeric_limits<double>::infinity()),
      Value(-std::numeric_limits<double>::infinity()),
      Value(std::int64_t{9007199254740992}),
      Value(std::int64_t{-9007199254740992}),
      Value(std::uint64_t{18446744073709551615u}),
      Value::array({1, Value::object({{"deep", std::int64_t{9007199254740992}}})}),
      Value("\xED\xA0\x80"),  // a lone surrogate written as UTF-8
      Value::object({{"\xFF", 1}}),
      Value::binary({1, 2}),
  };
  for (const auto& value : refused)
    EXPECT_THROW(canonical(value), InvalidValue) << value.dump(-1, ' ', true);
  // The last integers inside the range must still pass, which fixes the boundary from both sides.
  EXPECT_EQ(canonical(Value(std::int64_t{9007199254740991})), "9007199254740991");
  EXPECT_EQ(canonical(Value(std::int64_t{-9007199254740991})), "-9007199254740991");
}

TEST(Rfc8785Test, GivesOneFormWhateverTheOrderSpacingOrEscapes) {
  const std::string forms[] = {
      R"({"b":[1,2.50,"\u00e9"],"a":{"y":null,"x":"\/"}})",
      "{ \"a\" : { \"x\" : \"/\", \"y\" : null }, \"b\" : [ 1, 25e-1, \"\xC3\xA9\" ] }",
  };
  EXPECT_EQ(canonical(parse(forms[0])), canonical(parse(forms[1])));
  // The literal catches a mistake that would change both forms in the same way and so pass the
  // comparison above.
  EXPECT_EQ(canonical(parse(forms[0])),
            "{\"a\":{\"x\":\"/\",\"y\":null},\"b\":[1,2.5,\"\xC3\xA9\"]}");
  // 0x1f is the last control character that must be escaped; 0x7f lies outside that range and is
  // written raw.
  EXPECT_EQ(canonical(Value("\x7f\x1f")), "\"\x7f\\u001f\"");
}

}  // namespace
}  // namespace zivora::contract
