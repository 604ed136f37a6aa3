/*
 * Tests OperatorAccess, an operator's session on top of a signed grant, with a clock moved by
 * hand. A session starts with accept and ends by 900 s without a successful check, by 28800 s
 * since the first acceptance, by a clock going back, by another operator's grant or by logout. The
 * tests then look at the grant, principal, clock and connection to see what is left.
 */
#include "services/center/center_accounts/operator_access.h"

#include <gtest/gtest.h>

#include "center/accounts/accounts_fixture.h"

namespace zivora::accounts {
namespace {

using json::Value;

// Same status and code as kExpired: this one means there was no session, the other that the check
// itself ended one.
const std::string kLoginRequired = "403 LOGIN_REQUIRED Operator login required";
const std::string kExpired = "403 LOGIN_REQUIRED Operator session expired";

class OperatorAccessTest : public AccountsTest {
 protected:
  Device operator_ = device("operator-device");
  double now_ = 1000;
  OperatorAccess access_{*operator_.client, qa_scope(), nullptr, [this] { return now_; }};
};

TEST_F(OperatorAccessTest, ChecksNeedALoginAndEndIdleSessions) {
  EXPECT_EQ(fault_of([&] { access_.check("broadcast.view"); }), kLoginRequired);
  EXPECT_TRUE(access_.clock()->generation() == 0);

  access_.accept(grant(operator_, "operator"));
  EXPECT_EQ(access_.principal(),
            OperatorAccess::Principal("user-1", "operator-device", operator_.key->kid()));
  now_ += 899.9;
  EXPECT_EQ(access_.check("broadcast.view").at("purpose"), "operator");

  // A refused check is no activity: the idle limit still runs from the last
  // successful one.
  now_ += 600;
  // At 2499.9 the session is 600 s idle and still alive, so the missing permission is what
  // refuses.
  EXPECT_EQ(fault_of([&] { access_.check("broadcast.replay.control"); }),
            "403 FORBIDDEN Esta cuenta no tiene ese permiso");
  now_ += 300;
  // At 2799.9, 900 s after the successful check at 1899.9.
  EXPECT_EQ(fault_of([&] { access_.check("broadcast.view"); }), kExpired);
  EXPECT_EQ(access_.grant(), Value());
  EXPECT_FALSE(access_.clock()->ready());
  EXPECT_EQ(access_.connection(), "checkpoint-required");
  // The expired session was dropped, so the next check finds none.
  EXPECT_EQ(fault_of([&] { access_.check("broadcast.view"); }), kLoginRequired);
}

TEST_F(OperatorAccessTest, ARenewedGrantDoesNotExtendTheSession) {
  access_.accept(grant(operator_, "operator"));
  for (int step = 0; step < 40; ++step) {
    // Steps of 720 s stay under the idle limit of 900; 40 of them make 28800.
    now_ += 720;
    if (step == 39) {
      // 28800 s after the first acceptance, a renewal of the same operator
      // changes nothing.
      access_.accept(grant(operator_, "operator"));
      EXPECT_EQ(fault_of([&] { access_.check("broadcast.view"); }), kExpired);
    } else {
      ASSERT_EQ(fault_of([&] { access_.check("broadcast.view"); }), "accepted") << step;
    }
  }
}

TEST_F(OperatorAccessTest, AnotherOperatorNeedsALogoutFirst) {
  access_.accept(grant(operator_, "operator"));
  Value subject = grant(operator_, "operator").at("payload").at("subject");
  subject["user_id"] = "user-2";
  EXPECT_EQ(fault_of([&] {
              access_.accept(grant(operator_, "operator", {{"subject", subject}}));
            }),
            "403 LOGIN_REQUIRED Logout required before changing operator");
  // The refused grant also ends the session of the first operator.
  EXPECT_EQ(access_.grant(), Value());
  EXPECT_EQ(access_.principal(), std::nullopt);
  EXPECT_EQ(fault_of([&] { access_.check("broadcast.view"); }), kLoginRequired);

  // Grants made out to the Center's own agents never log an operator in.
  EXPECT_EQ(fault_of([&] { access_.accept(grant(operator_, "center")); }),
            "403 SCOPE_MISMATCH Permiso ajeno a este Centro");
  EXPECT_EQ(access_.principal(), std::nullopt);
}

TEST_F(OperatorAccessTest, AClockGoingBackEndsTheSessionAndLogoutDropsEverything) {
  access_.accept(grant(operator_, "operator"));
  access_.check("broadcast.tables.select", std::nullopt);
  now_ -= 1;
  EXPECT_EQ(fault_of([&] { access_.check("broadcast.view"); }), kExpired);

  const auto generation = access_.clock()->generation();
  access_.logout();
  // Rises although the session had already ended.
  EXPECT_GT(access_.clock()->generation(), generation);
  EXPECT_EQ(access_.connection(), "checkpoint-required");
}

}  // namespace
}  // namespace zivora::accounts
