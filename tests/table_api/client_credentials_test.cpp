/*
 * Checks that the panel cookie's value is 64 lowercase hexadecimal digits, comes out the same each
 * time for one administrator token and differs for another, so a change of token also changes the
 * cookie.
 */
#include "services/table/table_api/client_credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace zivora::table_api {
namespace {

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
