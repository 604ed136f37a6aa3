/*
 * Pins down the small text functions the contract code rests on: unpadded base64url, the hash, the
 * identifiers, the strict JSON reader and the Fault they report. The accepting tests compare exact
 * values, and the refusing ones run a list of inputs through expect_fault(), which checks status,
 * code and message together. Readers are held to one form per value, so a text that another
 * decoder might tolerate has to be refused here.
 */
#include "contract/transmission_contract/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "contract/transmission_contract/fault.h"

namespace zivora::contract {
namespace {

using json::Value;

// ADD_FAILURE records the miss without throwing, so the loop goes on to its next input. An
// exception of another type is not caught here and fails the whole test.
void expect_fault(const std::function<void()>& call, int status, const std::string& code,
                  const std::string& message, const std::string& what) {
  try {
    call();
    ADD_FAILURE() << "accepted: " << what;
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.status(), status) << what;
    EXPECT_EQ(fault.code(), code) << what;
    EXPECT_EQ(fault.message(), message) << what;
  }
}

TEST(Base64UrlTest, EncodesWithoutPaddingAndReadsBack) {
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(unb64(""), "");
  // The bits 11111011 11111111 split into 62, 63 and 60 once two zero bits are added, which gives
  // "-", "_" and "8": both characters that differ from standard base64.
  EXPECT_EQ(b64("\xfb\xff"), "-_8");
  EXPECT_EQ(b64("A"), "QQ");
  const std::string all = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
  }();
  // The slices are 6 to 12 bytes long, so every remainder by three occurs, and they include the
  // highest byte values.
  for (std::size_t length = 0; length < 7; ++length)
    EXPECT_EQ(unb64(b64(all.substr(250 - length))), all.substr(250 - length));
  const std::string longest(98304, 'x');  // 131072 characters
  EXPECT_EQ(unb64(b64(longest)), longest);
}

TEST(Base64UrlTest, RefusesEveryTextThatIsNotExactlyAnEncoding) {
  // "QR" decodes to the same byte as "QQ" but leaves the unused bits 0001 set; accepting it would
  // give one value two spellings. In "QUJDR" the fifth character carries six bits, too few for a
  // byte.
  const std::string refused[] = {
      "QQ==",  // padding
      "QQ=",
      "+_8",  // standard alphabet
      "-/8",
      "QUJDR",  // 4n + 1 characters
      "QQ\n",   // line break
      " QQ",
      "QR",                                       // unused bits set
      "QUI=QUI",                                  // padding inside
      "Q\xC3\xA9", b64(std::string(98305, 'x')),  // 131074 characters
  };
  for (const auto& text : refused)
    expect_fault([&] { unb64(text); }, 401, "UNAUTHENTICATED", "Invalid encoding",
                 text.substr(0, 20));
  // The limit applies to reading only: 98305 bytes are 32768 groups of three plus one byte, so
  // 131072 + 2 characters, which b64 still writes.
  EXPECT_EQ(b64(std::string(98305, 'x')).size(), 131074u);
}

TEST(DigestTest, IsLowercaseHexSha256) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UidTest, IsAFreshVersion4Uuid) {
  // The fixed 4 is the version, and 8, 9, a or b carry the variant bits 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = uid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a size of 50 means that no two were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ParseTest, RefusesEveryInputThatIsNotOneStrictValue) {
  const std::string refused[] = {
      R"({"a":1,"a":2})",
      R"({"x":{"a":1,"a":2}})",
      R"([{"a":1,"\u0061":2}])",
      "NaN",
      "[1, Infinity]",
      "-Infinity",
      "{\"a\": NaN}",
      "1 2",
      "{\"a\":1}x",
      "\"tab\there\"",
      "",
      "  ",
      "18446744073709551616",
      "-9223372036854775809",
      "\"\xFF\"",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",                   // a second byte-order mark
      std::string("\"\0\xD8\"\0", 6),                 // UTF-16LE with a lone surrogate
      std::string("{\0}\0\0", 5),                     // odd UTF-16 length
      std::string("\0\0\0\"\0\x11\0\0\0\0\0\"", 12),  // UTF-32BE past U+10FFFF
      "{\"a\":1,}",
      "'a'",
  };
  for (const auto& input : refused)
    expect_fault([&] { parse(input); }, 422, "INVALID_ARGUMENT", "Invalid JSON", input);
}

TEST(ParseTest, ReadsAnyValueInEveryJsonEncoding) {
  EXPECT_EQ(parse("42"), Value(42));
  EXPECT_EQ(parse(" \"text\" "), Value("text"));
  EXPECT_EQ(parse("null"), Value(nullptr));
  EXPECT_EQ(parse("\xEF\xBB\xBF{\"a\":[1]}"), parse("{\"a\":[1]}"));
  const Value big = parse("[18446744073709551615, -9223372036854775808, 9007199254740993, 1.5]");
  EXPECT_EQ(big[0].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(big[1].get<std::int64_t>(), INT64_MIN);
  // This is 2^53 + 1, which a double cannot hold, so it shows that integers are not read through
  // floating point.
  EXPECT_EQ(big[2].get<std::int64_t>(), 9007199254740993);
  EXPECT_TRUE(big[3].is_number_float());

  const Value expected = Value::object({{"k", "\xC3\xA9\xF0\x9F\x98\x80"}});
  // The explicit length is needed because the text contains zero bytes, at the first of which a
  // plain literal would end. D83D and DE00 are a surrogate pair for the one character that takes
  // four bytes in UTF-8.
  const std::string utf16le("{\0\"\0k\0\"\0:\0\"\0\xE9\0\x3D\xD8\x00\xDE\"\0}\0", 22);
  const std::string utf16be("\0{\0\"\0k\0\"\0:\0\"\0\xE9\xD8\x3D\xDE\x00\0\"\0}", 22);
  EXPECT_EQ(parse(utf16le), expected);
  EXPECT_EQ(parse(utf16be), expected);
  EXPECT_EQ(parse("\xFF\xFE" + utf16le), expected);
  EXPECT_EQ(parse("\xFE\xFF" + utf16be), expected);
  EXPECT_EQ(parse(std::string("7\0\0\0", 4)), Value(7));
  EXPECT_EQ(parse(std::string("\0\0\0[\0\0\0]", 8)), Value::array());
  // The UTF-32LE mark begins with the two bytes of the UTF-16LE mark, so the longer one has to be
  // recognised first.
  EXPECT_EQ(parse(std::string("\xFF\xFE\0\0[\0\0\0]\0\0\0", 12)), Value::array());
  EXPECT_EQ(parse(std::string("7\0", 2)), Value(7));
}

TEST(FaultTest, PrintsCodeAndMessageWithEmptyDetails) {
  const Fault fault(401, "UNAUTHENTICATED", "Invalid encoding");
  EXPECT_STREQ(fault.what(), "UNAUTHENTICATED: Invalid encoding");
  EXPECT_EQ(fault.details(), Value::object());
  const Fault detailed(429, "RATE_LIMITED", "Slow down", Value::object({{"retry_after", 3}}));
  EXPECT_EQ(detailed.details()["retry_after"], 3);

  EXPECT_NO_THROW(require(true, 403, "FORBIDDEN", "No"));
  expect_fault([] { require(false, 403, "FORBIDDEN", "No"); }, 403, "FORBIDDEN", "No", "false");
  // The condition may be a count: zero is refused like false.
  expect_fault([] { require(std::string().size(), 403, "FORBIDDEN", "No"); }, 403, "FORBIDDEN",
               "No", "empty");
}

}  // namespace
}  // namespace zivora::contract
