// Host and Origin: the Origin rules of the marked POST routes, the local
// request and every spelling of this computer's loopback.
#include "common/origin_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zivora {
namespace {

// The authority is returned as written, with its capitals, user part and port, and ends at the
// first "/", "?" or "#". An origin without "//", or with a malformed scheme such as "1http", gives
// an empty text; an empty scheme, as in "//mesa.local:8765", is accepted.
TEST(OriginCheck, AuthorityIsWhatFollowsTheSchemeUpToThePath) {
  const struct {
    const char* origin;
    const char* authority;
  } cases[] = {
      {"http://mesa.local:8765", "mesa.local:8765"},
      {"HTTPS://Mesa.Local", "Mesa.Local"},
      {"http://[::1]:8765", "[::1]:8765"},
      {"http://user:pw@mesa.local:8765", "user:pw@mesa.local:8765"},
      {"http://mesa.local:8765/page?x=1#y", "mesa.local:8765"},
      {"http://mesa.local?x", "mesa.local"},
      {"http://mesa.local#x", "mesa.local"},
      {"//mesa.local:8765", "mesa.local:8765"},
      {"null", ""},
      {"", ""},
      {"http:mesa.local", ""},
      {"mesa.local:8765", ""},
      {"1http://mesa.local", ""},
      {"ht tp://mesa.local", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_authority(c.origin), c.authority) << c.origin;
}

// The authority is compared as text with the Host value and the scheme plays no part. That is why
// ":08765" fails though it is the same number, and why a user part before "@" fails: it belongs to
// the authority.
TEST(OriginCheck, OnlyTheRequestsOwnHostAndPortPass) {
  const std::string host = "192.168.1.20:8765";
  const struct {
    std::string origin;
    bool passes;
  } cases[] = {
      {"http://192.168.1.20:8765", true},
      {"https://192.168.1.20:8765", true},
      {"http://192.168.1.20:8765/x?y", true},
      {"http://192.168.1.20", false},
      {"http://192.168.1.20:8766", false},
      {"http://192.168.1.20:08765", false},
      {"http://evil@192.168.1.20:8765", false},
      {"http://192.168.1.20:8765.evil.example", false},
      {"http://localhost:8765", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_names_host(c.origin, host), c.passes) << c.origin;

  EXPECT_TRUE(origin_names_host("http://[fe80::1]:8765", "[fe80::1]:8765"));
  // Letter case counts, even in the hex digits of an IPv6 address.
  EXPECT_FALSE(origin_names_host("http://[fe80::1]:8765", "[FE80::1]:8765"));
  EXPECT_FALSE(origin_names_host("http://[fe80::1]", "[fe80::1]:8765"));
  // An empty authority matches nothing. Without this rule "null", which yields an empty authority,
  // would equal an empty Host.
  EXPECT_FALSE(origin_names_host("null", ""));
  EXPECT_FALSE(origin_names_host("http://", ""));
}

// Stricter than the test above: the whole Origin must be the scheme, "://" and the Host value,
// byte for byte. A closing slash, a capital letter or the other scheme is enough to fail.
TEST(OriginCheck, APageOriginIsExactlyTheSchemeAndTheHost) {
  const struct {
    // No value means the header is absent, which passes in either mode; an empty string means it
    // was sent with nothing in it.
    std::optional<std::string> origin;
    std::string scheme;
    // Matters only for the header that is present but empty: it passes when this is false and is
    // refused when true.
    bool empty_is_foreign;
    bool passes;
  } cases[] = {
      {std::nullopt, "http", false, true},
      {std::nullopt, "https", true, true},
      {"", "http", false, true},
      {"", "http", true, false},
      {"http://mesa.local:8765", "http", false, true},
      {"http://mesa.local:8765", "https", false, false},
      {"https://mesa.local:8765", "https", true, true},
      {"http://mesa.local:8765/", "http", false, false},
      {"http://Mesa.local:8765", "http", false, false},
      {"http://mesa.local", "http", false, false},
      {"HTTP://mesa.local:8765", "http", false, false},
      {"http:/mesa.local:8765", "http", false, false},
      {"null", "http", true, false},
  };
  for (const auto& c : cases) {
    http::Headers headers{{"Host", "mesa.local:8765"}};
    // Added only when there is a value, so that the absent case really reaches the check without
    // the header.
    if (c.origin) headers.add("Origin", *c.origin);
    EXPECT_EQ(page_origin_or_none(headers, c.scheme, c.empty_is_foreign), c.passes)
        << c.origin.value_or("(none)") << " over " << c.scheme;
  }
}

TEST(OriginCheck, ALocalRequestComesFromThisComputerNamingTheListener) {
  const struct {
    const char* peer;
    const char* host;
    // The listener's port is passed in, not fixed: the row with 18867 passes because both sides
    // carry it.
    std::uint16_t port;
    bool local;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8765", 8765, true},
      {"127.0.0.1", "localhost:8765", 8765, true},
      {"127.0.0.1", "LOCALHOST:8765", 8765, true},
      {"127.0.0.1", "127.0.0.1:18867", 18867, true},
      {"127.0.0.1", "127.0.0.1:8766", 8765, false},
      {"127.0.0.1", "localhost", 8765, false},
      {"127.0.0.1", "[::1]:8765", 8765, false},
      {"127.0.0.1", "127.1:8765", 8765, false},
      {"127.0.0.1", "", 8765, false},
      {"127.0.0.1", " 127.0.0.1:8765", 8765, false},
      {"127.0.0.1", "127.0.0.1:08765", 8765, false},
      {"127.0.0.1", "192.168.1.20:8765", 8765, false},
      {"127.0.0.2", "127.0.0.1:8765", 8765, false},
      {"::1", "localhost:8765", 8765, false},
      {"::ffff:127.0.0.1", "127.0.0.1:8765", 8765, false},
      {"192.168.1.30", "127.0.0.1:8765", 8765, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_request(c.peer, c.host, c.port), c.local)
        << c.peer << " " << c.host << " " << c.port;
  }
}

TEST(OriginCheck, EverySpellingOfTheLoopbackIsTheLoopback) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:8775", true},
      {"localhost.", true},
      {"localhost.:8775", true},
      {"a.localhost:1", true},
      {"127.0.0.1", true},
      {"127.9.9.9:80", true},
      {"127.255.255.255", true},
      {"127.0.0.1.", true},
      {"127.1", true},
      {"127.1:8765", true},
      {"127.0.1", true},
      {"127.65535", true},
      {"0x7f000001", true},
      {"0X7F000001:8765", true},
      {"0x7f.1", true},
      {"0x7F.0x0.0x0.0x1", true},
      {"2130706433", true},
      {"2130706433:8765", true},
      {"0177.0.0.1", true},
      {"017700000001", true},
      {"0177.1", true},
      {"[::1]", true},
      {"[::1]:8775", true},
      {"[0:0:0:0:0:0:0:1]:8775", true},
      {"[0000::0001]", true},
      {"[::ffff:127.0.0.2]", true},
      {"[::ffff:7f00:1]:8765", true},
      {"[::FFFF:127.1.2.3]", true},
      {"::1", true},
      {"", false},
      {":8775", false},
      {"192.0.2.10:8775", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0x80000001", false},
      {"2164260865", false},
      {"0.0.0.0", false},
      {"4294967296", false},
      {"127.256.0.1", false},
      {"127.0.0.1.1", false},
      {"0178.0.0.1", false},
      {"0x7g000001", false},
      {"127..1", false},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"mesa.test", false},
      {"127.0.0.1.example:80", false},
      {"[::2]", false},
      {"[::ffff:128.0.0.1]", false},
      {"[::1", false},
      {"[mesa]:80", false},
  };
  // A port is ignored here. Names match at a dot, so "a.localhost" is loopback and "mylocalhost"
  // is not.
  for (const auto& c : cases) EXPECT_EQ(host_names_loopback(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace zivora
