// Hiding the user part of addresses: by their shape, and by the known
// secrets of a configured address.
#include "common/credential_redaction.h"

#include <gtest/gtest.h>

namespace zivora {
namespace {

TEST(RedactCredentials, HidesEverythingUpToTheLastAtOfAnAddress) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"rtsp://admin:secreto@10.0.0.5:554/s: refused", "rtsp://***@10.0.0.5:554/s: refused"},
      {"RTSPS://u:p@cam/x y rtsp://a:b@c/d", "RTSPS://***@cam/x y rtsp://***@c/d"},
      {"rtsp://usuario@cam/x", "rtsp://***@cam/x"},
      // A user part with a path's characters cannot be told from a path.
      {"rtsp://admin:cla/ve#1@127.0.0.1:554/stream: Invalid argument",
       "rtsp://***@127.0.0.1:554/stream: Invalid argument"},
      {"rtsp://cam:554/x@y timeout", "rtsp://***@y timeout"},
      {"'http://a:b@h/' and \"ftp://c@d\"", "'http://***@h/' and \"ftp://***@d\""},
      {"9rtsp://u:p@h", "9rtsp://***@h"},
      {"tcp://127.0.0.1:554?timeout=0 failed @ once",
       "tcp://127.0.0.1:554?timeout=0 failed @ once"},
      {"[rtsp @ 0x55] 401 Unauthorized", "[rtsp @ 0x55] 401 Unauthorized"},
      {"://@x", "://@x"},
      {"no address here", "no address here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_credentials(c.in), c.out) << c.in;
}

TEST(CredentialRedactor, HidesTheSecretsOfTheAddressAlsoOutsideIt) {
  const CredentialRedactor redact(
      {"-i", "rtsp://ad%2Fm:cl/ve#1?@x%@127.0.0.1:554/s", "pipe:1", "http://nadie/sin-usuario"});
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"rtsp://ad%2Fm:cl/ve#1?@x%@127.0.0.1:554/s: refused", "rtsp://***@127.0.0.1:554/s: refused"},
      // Without its scheme, as a host name, decoded, encoded.
      {"resolve ad%2Fm:cl/ve#1?@x%@127.0.0.1 failed", "resolve ***:***@127.0.0.1 failed"},
      {"user ad/m, password cl/ve#1?@x%", "user ***, password ***"},
      {"cl%2Fve%231%3F%40x%25", "***"},
      {"http://nadie/sin-usuario", "http://nadie/sin-usuario"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(CredentialRedactor, KnowsNothingFromTextsWithoutAUserPart) {
  const CredentialRedactor redact({"testsrc2=size=1280x720:rate=30", "rtsp://cam/x", "a@b", ""});
  EXPECT_EQ(redact("a@b testsrc2 rtsp://cam/x"), "a@b testsrc2 rtsp://cam/x");
  // Short ones would hide ordinary words; inside an address they are hidden.
  const CredentialRedactor shortest({"rtsp://:@cam/x", "rtsp://ab:cd@cam/y"});
  EXPECT_EQ(shortest("ab: cd done, rtsp://ab:cd@cam/y"), "ab: cd done, rtsp://***@cam/y");
}

}  // namespace
}  // namespace zivora
