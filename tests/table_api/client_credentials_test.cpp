#include "services/table/table_api/client_credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace zivora::table_api {
namespace {

TEST(ClientCredentials, LocalityNeedsLoopbackPeerAndHostNamingTheListenerPort) {
  struct Case {
    const char* peer;
    const char* host;
    std::uint16_t port;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8765", 8765, true},
      {"127.0.0.1", "localhost:8765", 8765, true},
      {"127.0.0.1", "LOCALHOST:8765", 8765, true},
      {"127.0.0.1", "127.0.0.1:18867", 18867, true},
      {"127.0.0.1", "127.0.0.1:8766", 8765, false},
      {"127.0.0.1", "localhost", 8765, false},
      {"127.0.0.1", "[::1]:8765", 8765, false},
      {"127.0.0.1", "", 8765, false},
      {"127.0.0.1", " 127.0.0.1:8765", 8765, false},
      {"127.0.0.1", "127.0.0.1:08765", 8765, false},
      {"127.0.0.1", "192.168.1.20:8765", 8765, false},
      {"127.0.0.2", "127.0.0.1:8765", 8765, false},
      {"::1", "localhost:8765", 8765, false},
      {"::ffff:127.0.0.1", "127.0.0.1:8765", 8765, false},
      {"192.168.1.30", "127.0.0.1:8765", 8765, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local(c.peer, c.host, c.port), c.local)
        << c.peer << " " << c.host << " " << c.port;
  }
}

TEST(ClientCredentials, PanelCookieFollowsTheAdministratorToken) {
  std::string value = panel_cookie_value("token-uno-0123456789abcdefghijk");
  ASSERT_EQ(value.size(), 64u);
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(value, panel_cookie_value("token-uno-0123456789abcdefghijk"));
  EXPECT_NE(value, panel_cookie_value("token-dos-0123456789abcdefghijk"));
  // The token itself never shows in the cookie.
  EXPECT_EQ(value.find("token"), std::string::npos);
}

}  // namespace
}  // namespace zivora::table_api
