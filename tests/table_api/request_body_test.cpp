/*
 * Feeds tables of raw input to two parsers of client data and checks the exact outcome of each
 * row. parse_body has to turn bytes in several Unicode encodings into one JSON value or throw
 * InvalidValue, and http::requested_range has to turn a Range header and a file size into
 * inclusive positions, no range, or an ApiError. The loops stream the input or its size into the
 * failure message, which tells a failing row from its neighbours.
 */
#include "services/table/table_api/request_body.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/api_error.h"
#include "common/http_responses.h"
#include "platform/errors.h"

namespace zivora::table_api {
namespace {

using namespace std::string_literals;

TEST(RequestBody, JsonTextReadsInEveryEncoding) {
  const json::Value expected = {{"nota", "ñ"}};
  // The s suffix keeps the whole literal: without it, conversion to std::string would end the wide
  // rows at their first zero byte.
  const std::string cases[] = {
      "{\"nota\": \"\xc3\xb1\"}",
      "\xef\xbb\xbf{\"nota\": \"\xc3\xb1\"}",
      // UTF-16 little and big endian, with and without a byte-order mark.
      "\xff\xfe{\0\"\0n\0o\0t\0a\0\"\0:\0\"\0\xf1\0\"\0}\0"s,
      "\xfe\xff\0{\0\"\0n\0o\0t\0a\0\"\0:\0\"\0\xf1\0\"\0}"s,
      "{\0\"\0n\0o\0t\0a\0\"\0:\0\"\0\xf1\0\"\0}\0"s,
      "\0{\0\"\0n\0o\0t\0a\0\"\0:\0\"\0\xf1\0\"\0}"s,
      // UTF-32 little endian without a mark.
      "{\0\0\0\"\0\0\0n\0\0\0o\0\0\0t\0\0\0a\0\0\0\"\0\0\0:\0\0\0\"\0\0\0\xf1\0\0\0\"\0\0\0}\0\0\0"s,
  };
  // The size tells the rows apart: 14 and 17 bytes for UTF-8, 26 for UTF-16 with a mark, 24
  // without one, 48 for UTF-32.
  for (const std::string& text : cases) EXPECT_EQ(parse_body(text), expected) << text.size();
}

TEST(RequestBody, TextThatIsNotJsonIsMalformed) {
  const std::string cases[] = {
      "{\"a\":",
      "{'a': 1}",
      "{\"a\": 1} x",
      "\xc3(",
      std::string(600, '[') + std::string(600, ']'),
      "\xff\xfe\x00\xd8\x00\x00"s,
      // A name given twice, at the top or deeper, also in UTF-16.
      R"({"seconds": 1, "seconds": 2})",
      R"({"a": {"b": 1, "b": 1}})",
      "{\0\"\0a\0\"\0:\0\x31\0,\0\"\0a\0\"\0:\0\x32\0}\0"s,
  };
  for (const std::string& text : cases) EXPECT_THROW(parse_body(text), InvalidValue) << text;
  // The nesting limit has to lie between these depths: 100 arrays parse, 600 are refused above.
  EXPECT_NO_THROW(parse_body(std::string(100, '[') + std::string(100, ']')));
}

// Numbers a double cannot hold still read as numbers, in every encoding, so
// that the route's own range check refuses them.
TEST(RequestBody, NumbersADoubleCannotHoldReadAsNumbers) {
  // A real NaN compares false with both bounds of a range check and would pass it, so NaN has to
  // read as the largest finite double.
  constexpr double kLargest = std::numeric_limits<double>::max();
  const struct {
    std::string text;
    double seconds;
  } cases[] = {
      {R"({"seconds": NaN})", kLargest},
      {R"({"seconds": Infinity})", kLargest},
      {R"({"seconds": -Infinity})", -kLargest},
      {R"({"seconds": 1e400})", kLargest},
      {"{\0\"\0s\0e\0c\0o\0n\0d\0s\0\"\0:\0N\0a\0N\0}\0"s, kLargest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_body(c.text), (json::Value{{"seconds", c.seconds}})) << c.text;
  }
}

TEST(FileRanges, RangeHeaderAgainstAThousandByteFile) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    const char* refusal;  // ApiError 416 message when refused
  };
  // The last position of 1000 bytes is 999, so an end of 5000 is cut to 999. A start of 1000 or an
  // end before the start is outside the file; other forms are unsupported.
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {"bytes=0-", std::pair{0, 999}, nullptr},
      {"bytes=100-199", std::pair{100, 199}, nullptr},
      {"bytes=900-5000", std::pair{900, 999}, nullptr},
      {"bytes=999-999", std::pair{999, 999}, nullptr},
      {"bytes=000100-00199", std::pair{100, 199}, nullptr},
      {"bytes=5-999999999999999999999999999999", std::pair{5, 999}, nullptr},
      {"bytes=1000-", std::nullopt, "Rango fuera del archivo"},
      {"bytes=5-3", std::nullopt, "Rango fuera del archivo"},
      {"bytes=999999999999999999999999999999-", std::nullopt, "Rango fuera del archivo"},
      {"bytes=-100", std::nullopt, "Rango no soportado"},
      {"bytes=0-1,5-6", std::nullopt, "Rango no soportado"},
      {"bytes= 0-1", std::nullopt, "Rango no soportado"},
      {"items=0-1", std::nullopt, "Rango no soportado"},
      {"Bytes=0-1", std::nullopt, "Rango no soportado"},
      {"bytes=0", std::nullopt, "Rango no soportado"},
      {"bytes=a-1", std::nullopt, "Rango no soportado"},
  };
  for (const Case& c : cases) {
    if (c.refusal) {
      try {
        http::requested_range(c.header, 1000);
        ADD_FAILURE() << c.header << " was accepted";
      } catch (const ApiError& error) {
        EXPECT_EQ(error.status(), 416) << c.header;
        EXPECT_EQ(error.message(), c.refusal) << c.header;
      }
      continue;
    }
    auto range = http::requested_range(c.header, 1000);
    // ASSERT stops here on a mismatch, because the lines below dereference c.range whenever a
    // range was returned.
    ASSERT_EQ(range.has_value(), c.range.has_value()) << c.header;
    if (range) {
      EXPECT_EQ(range->first, c.range->first) << c.header;
      EXPECT_EQ(range->last, c.range->second) << c.header;
    }
  }
}

TEST(FileRanges, EmptyFileHasNoRangeToGive) {
  // No header asks for no range even at size 0, but bytes=0- names a first byte that an empty file
  // lacks.
  EXPECT_FALSE(http::requested_range("", 0));
  EXPECT_THROW(http::requested_range("bytes=0-", 0), ApiError);
}

}  // namespace
}  // namespace zivora::table_api
