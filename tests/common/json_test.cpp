/*
 * Checks by exact text how JSON is written and read, and which values count as true. Many cases
 * play the two directions against each other: parse_strict turns text into a Value, then
 * compact_canonical writes it with sorted keys, no spaces and non-ASCII escaped, or answer_text
 * writes it in insertion order with spaces and raw UTF-8. parse_request is held to the same
 * refusals as parse_strict except for numbers out of range and the NaN and Infinity literals. The
 * tests share no state, so they can run in any order.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "platform/errors.h"

namespace zivora::json {
namespace {

// Plain digits are used from 0.0001 up to just below 1e16, an exponent outside that range. 1e15 is
// written out with a closing ".0" and 9999999999999998.0 is the last double before the switch,
// while 1e16 and 1e-5 get an exponent with a sign and at least two digits.
TEST(FormatFloat, PythonReprLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {12.5, "12.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e300, "1.5e+300"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value), c.text) << c.text;
  }
}

TEST(FormatFloat, ReadsBackToTheSameDouble) {
  // The fixed seed gives the same 20000 patterns on each run, so a failure can be repeated.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random values, reach every size of exponent, very small and very large ones
    // alike.
    const std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // About one pattern in 2048 has all exponent bits set and is a NaN or an infinity, which has
    // no text to read back.
    if (!std::isfinite(value)) continue;
    const std::string text = format_float(value);
    const Value parsed = parse_strict(text);
    // A whole number such as 100.0 must come back as a float, which is what the ".0" in its text
    // is for.
    ASSERT_TRUE(parsed.is_number_float()) << text;
    // Comparing bytes tells -0.0 from 0.0, which == would take as equal.
    ASSERT_EQ(std::memcmp(&value, &parsed.get_ref<const double&>(), sizeof value), 0) << text;
  }
}

// JSON has no form for these three values, so the formatter throws instead of returning a text
// that strict reading would refuse.
TEST(FormatFloat, RefusesNonFinite) {
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(format_float(value), InvalidValue);
  }
}

// One value in three styles. The source has "b" first: answer_text keeps that order, while the
// canonical and fingerprint styles sort "a" to the front. The fingerprint style differs from the
// canonical one only in the space after each comma and colon.
TEST(Write, CompactCanonicalSortsAndEscapes) {
  const Value value = parse_strict(R"({"b":1,"a":"ñ"})");
  EXPECT_EQ(compact_canonical(value), R"({"a":"\u00f1","b":1})");
  EXPECT_EQ(answer_text(value), "{\"b\": 1, \"a\": \"ñ\"}");
  EXPECT_EQ(write(value, kFingerprint), R"({"a": "\u00f1", "b": 1})");
}

// The kind of a number is kept apart from its size: 100 stays an integer, and 1e2 is a float and
// so comes out as 100.0. 18446744073709551615 is the largest unsigned 64-bit value and must not
// pass through a double, which would round it.
TEST(Write, IntegerAndFloatKeepTheirKinds) {
  const Value parsed = parse_strict(R"({"i":100,"f":100.0,"e":1e2,"big":18446744073709551615})");
  EXPECT_EQ(compact_canonical(parsed),
            R"({"big":18446744073709551615,"e":100.0,"f":100.0,"i":100})");
  Value built;
  built["float"] = 1e15;
  // The same quantity as the float above, but written without ".0" because it is stored as an
  // integer.
  built["int"] = std::int64_t{1000000000000000};
  built["large"] = 1e16;
  // The lowest 64-bit integer is computed, since 9223372036854775808 without its sign does not fit
  // the signed type.
  built["negative"] = std::int64_t{-9223372036854775807 - 1};
  EXPECT_EQ(compact_canonical(built),
            R"({"float":1000000000000000.0,"int":1000000000000000,"large":1e+16,)"
            R"("negative":-9223372036854775808})");
}

TEST(Write, KeysSortByCodePoint) {
  // U+FFFF sorts before U+1F3B1 by code point, though not by UTF-16 units.
  Value value;
  value["\xf0\x9f\x8e\xb1"] = 1;  // U+1F3B1
  value["\xef\xbf\xbf"] = 2;      // U+FFFF
  value["z"] = 3;
  value["Z"] = 4;
  value[""] = 5;
  // The empty key comes first and "Z" (0x5A) goes before "z" (0x7A). U+1F3B1 is escaped as a
  // surrogate pair: less 0x10000 it is 0xF3B1, whose upper bits give d83c and lower ten bits dfb1.
  EXPECT_EQ(compact_canonical(value), R"({"":5,"Z":4,"z":3,"\uffff":2,"\ud83c\udfb1":1})");
  // Sorting must also reach objects held inside arrays, while answer_text leaves "y" ahead of "x".
  value["nested"] = Value::array({Value{{"y", 1}, {"x", 2}}});
  EXPECT_EQ(answer_text(value["nested"]), R"([{"y": 1, "x": 2}])");
  EXPECT_EQ(compact_canonical(value["nested"]), R"([{"x":2,"y":1}])");
}

// Each raw string goes through both writers. They agree on quotes, backslashes and control
// characters below 0x20, and neither escapes "/". They part from 0x7f on, which the ASCII style
// escapes although it is an ASCII byte.
TEST(Write, StringEscapes) {
  const struct {
    const char* raw;
    const char* ascii;    // ascii_only
    const char* unicode;  // raw UTF-8 kept
  } cases[] = {
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"\xc2\x80", R"("\u0080")", "\"\xc2\x80\""},
      {"ñ€", R"("\u00f1\u20ac")", "\"ñ€\""},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},  // U+1F600
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
      {"plain ~", R"("plain ~")", R"("plain ~")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_canonical(Value(c.raw)), c.ascii) << c.ascii;
    EXPECT_EQ(answer_text(Value(c.raw)), c.unicode) << c.ascii;
  }
  // The length is given because a plain C string would end at the NUL.
  EXPECT_EQ(compact_canonical(Value(std::string("a\0b", 3))), R"("a\u0000b")");
}

// Bad bytes make the writer throw; they are not replaced or dropped, so text that is written is
// always valid UTF-8.
TEST(Write, RefusesInvalidUtf8AndNonFinite) {
  const char* invalid[] = {
      "\xff",              // never valid
      "\xc3",              // truncated
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "a\x80",             // stray continuation
  };
  for (const char* text : invalid) {
    EXPECT_THROW(compact_canonical(Value(text)), InvalidValue);
    EXPECT_THROW(answer_text(Value(text)), InvalidValue);
    // Keys take the same check as string values.
    Value as_key;
    as_key[text] = 1;
    EXPECT_THROW(compact_canonical(as_key), InvalidValue);
  }
  // The NaN sits inside a list inside an object, so the refusal has to come up from a nested
  // value.
  const Value nested = {{"ok", 1}, {"list", {1.0, std::numeric_limits<double>::quiet_NaN()}}};
  EXPECT_THROW(compact_canonical(nested), InvalidValue);
  EXPECT_THROW(answer_text(Value(std::numeric_limits<double>::infinity())), InvalidValue);
  // Binary is a kind JSON cannot hold, so it raises TypeError, where a bad string or number raises
  // InvalidValue.
  EXPECT_THROW(compact_canonical(Value::binary({1, 2})), TypeError);
}

TEST(Write, ScalarsAndEmptyContainers) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-7), "-7"},
      {Value::object(), "{}"},
      {Value::array(), "[]"},
      {Value::array({1, Value::array(), Value::object()}), "[1, [], {}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(c.value), c.text);
}

TEST(ParseStrict, RefusesMalformedInput) {
  const struct {
    const char* name;
    // A std::string, not a C string, so that the rows with a NUL keep the bytes after it.
    std::string text;
  } cases[] = {
      {"duplicate key", R"({"a":1,"a":2})"},
      {"duplicate nested key", R"({"x":[{"k":1,"j":2,"k":3}]})"},
      {"duplicate key via escape", R"({"a":1,"\u0061":2})"},
      {"NaN literal", R"({"a":NaN})"},
      {"Infinity literal", "[Infinity]"},
      {"negative infinity", "-Infinity"},
      {"float overflow", "1e400"},
      {"negative float overflow", "[-1.5e999]"},
      {"integer beyond uint64", "18446744073709551616"},
      {"integer beyond int64", "-9223372036854775809"},
      {"trailing text", R"({"a":1} x)"},
      {"second value", "1 2"},
      {"empty", ""},
      {"only whitespace", "  \n"},
      {"invalid UTF-8 in string", "\"\xff\""},
      {"overlong UTF-8", "\"\xc0\xaf\""},
      {"UTF-8 surrogate", "\"\xed\xa0\x80\""},
      {"lone surrogate escape", R"("\ud800")"},
      {"raw control character", "\"a\x01\""},
      {"comment", "[1 /* c */]"},
      {"trailing comma", "[1,]"},
      {"single quotes", "{'a':1}"},
      {"leading zero", "01"},
      {"NUL after value", std::string("{}\0", 3)},
      {"NUL inside string", std::string("\"a\0b\"", 5)},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"too deep", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(parse_strict(c.text), InvalidValue) << c.name;
  }
}

TEST(ParseStrict, ReadsValuesFaithfully) {
  const Value value = parse_strict(
      R"( {"z": [1, -2, 2.50, 1E2, 9223372036854775807, 18446744073709551615, -0.0],
           "s": "\u00f1\ud83d\ude00\"", "t": true, "n": null, "o": {}} )");
  ASSERT_TRUE(value.is_object());
  // Insertion order is kept.
  EXPECT_EQ(value.begin().key(), "z");
  const Value& numbers = value["z"];
  EXPECT_TRUE(numbers[0].is_number_integer());
  EXPECT_TRUE(numbers[1].is_number_integer());
  // The spelling decides the kind: 2.50 has a point and 1E2 an exponent, so both are floats even
  // where the value is whole.
  EXPECT_TRUE(numbers[2].is_number_float());
  EXPECT_TRUE(numbers[3].is_number_float());
  // This value would turn into 9223372036854775808 if it went through a double.
  EXPECT_EQ(numbers[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(numbers[5].is_number_unsigned());
  // -0.0 equals 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(numbers[6].get<double>()));
  EXPECT_EQ(value["s"].get<std::string>(), "ñ\xf0\x9f\x98\x80\"");
  // Written again, values keep their kind but not their spelling: 2.50 becomes 2.5 and 1E2 becomes
  // 100.0.
  EXPECT_EQ(compact_canonical(value),
            R"({"n":null,"o":{},"s":"\u00f1\ud83d\ude00\"","t":true,)"
            R"("z":[1,-2,2.5,100.0,9223372036854775807,18446744073709551615,-0.0]})");
}

TEST(ParseStrict, AcceptsNestingUpToTheLimitAndManyKeys) {
  // Exactly kMaxDepth brackets are accepted; the refusal table has one more, so the two tests fix
  // the limit from both sides.
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(compact_canonical(parse_strict(deep)), deep);

  std::string wide = "{";
  // Keys k0 to k19999 are all different, with a comma before each but the first, so the size falls
  // short if any key is lost or merged.
  for (int i = 0; i < 20000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  wide += "}";
  EXPECT_EQ(parse_strict(wide).size(), 20000u);
}

// A request body's numbers all read as numbers, none of them one that could
// not be written again; everything else strict refuses stays refused.
TEST(ParseRequest, NumbersBeyondADoubleReadAsTheLargestOfTheirSign) {
  // Stands in for every number too large for a double, and for NaN. Numbers too small are not
  // replaced: 1e-400 reads as 0.0.
  constexpr double kLargest = std::numeric_limits<double>::max();
  const struct {
    std::string text;
    Value expected;
  } read[] = {
      {R"({"seconds": NaN})", {{"seconds", kLargest}}},
      {"[Infinity, -Infinity]", Value::array({kLargest, -kLargest})},
      {"-Infinity", -kLargest},
      {"[1e400, -1.5e999, 1e-400]", Value::array({kLargest, -kLargest, 0.0})},
      {std::string(400, '9'), kLargest},
      {R"({"hours": 100000000000000000000000})", {{"hours", 1e23}}},
      {"[-9223372036854775809, 18446744073709551616]",
       Value::array({-9223372036854775809.0, 18446744073709551616.0})},
      // Within a string nothing is a number.
      {R"({"note": "NaN \" 1e400 Infinity"})", {{"note", R"(NaN " 1e400 Infinity)"}}},
      // What strict reading keeps, unchanged.
      {R"({"i": 9223372036854775807, "f": 2.5, "n": null})",
       {{"i", 9223372036854775807LL}, {"f", 2.5}, {"n", nullptr}}},
  };
  for (const auto& c : read) {
    const Value value = parse_request(c.text);
    EXPECT_EQ(value, c.expected) << c.text;
    // Each value read must also be writable, which NaN or an infinity would prevent.
    EXPECT_NO_THROW(compact_canonical(value)) << c.text;
  }
  // Only a whole literal in the exact spelling is accepted, so "nan", "1NaN" and "NaNa" are
  // refused. Being too large does not excuse bad grammar either: "01e400" still has a leading
  // zero.
  for (const std::string text :
       {R"({"a": 1, "a": 2})", "NaNa", "-NaN", "nan", "+Infinity", "1NaN", "[1 NaN]", "{NaN: 1}",
        "[NaN,]", "01e400", "1e400e1", "[Infinity"}) {
    EXPECT_THROW(parse_request(text), InvalidValue) << text;
  }
}

// Null, false, zero of either kind and anything empty are off. Contents are not looked into: the
// string "0" and the list [0] are not empty, so they are on.
TEST(Truthy, OffValuesAsTheDesktopWritesThem) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"null", false}, {"false", false}, {"0", false},        {"0.0", false},
      {"\"\"", false}, {"[]", false},    {"{}", false},       {"true", true},
      {"1", true},     {"-1", true},     {"0.5", true},       {"18446744073709551615", true},
      {"\"0\"", true}, {"[0]", true},    {"{\"a\":0}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(parse_strict(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace zivora::json
