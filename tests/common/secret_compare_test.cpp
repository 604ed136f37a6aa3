/*
 * Checks that constant_time_equals answers as plain equality does: case counts, a shared beginning
 * is not enough, and two empty texts are equal.
 */
#include "common/secret_compare.h"

#include <gtest/gtest.h>

namespace zivora {
namespace {

TEST(SecretCompare, ConstantTimeEqualityIsPlainEquality) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("Bearer abc", "Bearer abc"));
  EXPECT_FALSE(constant_time_equals("Bearer abc", "Bearer abd"));
  EXPECT_FALSE(constant_time_equals("Bearer abc", "bearer abc"));
  EXPECT_FALSE(constant_time_equals("Bearer abc", "Bearer abcd"));
  EXPECT_FALSE(constant_time_equals("", "x"));
}

}  // namespace
}  // namespace zivora
