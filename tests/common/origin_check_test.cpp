// The Origin rule of the marked POST routes.
#include "common/origin_check.h"

#include <gtest/gtest.h>

namespace zivora {
namespace {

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
  EXPECT_FALSE(origin_names_host("http://[fe80::1]:8765", "[FE80::1]:8765"));
  EXPECT_FALSE(origin_names_host("http://[fe80::1]", "[fe80::1]:8765"));
  EXPECT_FALSE(origin_names_host("null", ""));
  EXPECT_FALSE(origin_names_host("http://", ""));
}

}  // namespace
}  // namespace zivora
