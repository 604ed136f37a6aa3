// The PIN with its failure series, the owner status and the consent to
// direct updates.
#include "contract/owner_crypto/owner_crypto.h"
#include "owner_fixture.h"
#include "table/owner/local_owner.h"

namespace zivora::testing {
namespace {

// A PIN of the wrong form gets 401 at login, while the same mistake when setting one gets the 422
// of kUnfitPin.
const Refusal kMalformedPin{401, "El PIN debe tener seis dígitos."};
const Refusal kWrongPin{401, "PIN incorrecto. Puedes usar tu contraseña local como alternativa."};
const Refusal kPinBlocked{429,
                          "Demasiados intentos de PIN. Espera cinco minutos o usa tu contraseña."};
const Refusal kUnfitPin{422, "Escribe y confirma un PIN de exactamente seis dígitos."};

class PinTest : public OwnerTest {
 protected:
  // Returns the token of the new session. Setting a PIN ends the session passed in, so callers
  // must go on with the returned token.
  std::string set_pin(const std::string& token, const std::string& pin = "482913") {
    return owner->configure_pin(
        {{"enabled", true}, {"pin", pin}, {"confirmation", pin}, {"password", kPassword}}, token);
  }
  // Takes a JSON value and not a string, so that numbers, null and arrays can be sent as well.
  std::string pin_login(const json::Value& pin) { return owner->login_pin({{"pin", pin}}); }
  // No value means that the table has no row, that is, no series of failures is running. This is
  // distinct from a stored 0.
  std::optional<std::int64_t> failures() {
    return cell<std::int64_t>("SELECT failures FROM zivora_pin_throttle");
  }
  std::optional<double> blocked_until() {
    return cell<double>("SELECT blocked_until FROM zivora_pin_throttle");
  }
};

TEST_F(PinTest, MalformedPinIsRefusedWithoutCounting) {
  // The form is strict: a string of six ASCII digits. The number 123456 is refused although its
  // digits fit, the full-width digits although there are six, and a leading blank is not trimmed.
  const json::Value cases[] = {
      123456, "12345", "1234567", "12a456", "１２３４５６", " 12345", nullptr, json::Value::array(),
  };
  for (const json::Value& pin : cases) {
    EXPECT_EQ(refusal([&] { pin_login(pin); }), kMalformedPin) << pin.dump();
  }
  EXPECT_EQ(refusal([&] { owner->login_pin(json::Value::object()); }), kMalformedPin);
  // Not even a row with 0 may have been written.
  EXPECT_EQ(failures(), std::nullopt);
  // One digit six times is a well-formed PIN (wrong here: none is set).
  EXPECT_EQ(refusal([&] { pin_login("000000"); }), kWrongPin);
  // A well-formed guess counts even when no PIN exists to be compared with.
  EXPECT_EQ(failures(), 1);
}

TEST_F(PinTest, FiveFailuresWithoutPinBlockForFiveMinutes) {
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(refusal([&] { pin_login("111111"); }), kWrongPin);
    EXPECT_EQ(failures(), i);
    // 0 stands for "not blocked" as long as the series is below five.
    EXPECT_EQ(blocked_until(), 0.0);
  }
  // The fifth failure is still answered as a wrong PIN while it sets the block; the 429 comes with
  // the next attempt. No owner exists in this test, so the series does not depend on an account.
  EXPECT_EQ(refusal([&] { pin_login("111111"); }), kWrongPin);
  EXPECT_EQ(failures(), 5);
  EXPECT_EQ(blocked_until(), wall + 300);
}

TEST_F(PinTest, RightPinAfterFourFailuresClearsTheSeries) {
  const std::string token = set_pin(create());
  // Four is one short of the block, so the right PIN is still compared.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refusal([&] { pin_login("111111"); }), kWrongPin);
  EXPECT_TRUE(owner->authenticated(pin_login("482913")));
  // Success removes the row instead of setting it to 0.
  EXPECT_EQ(failures(), std::nullopt);
  // Logging in by PIN adds a session; the one from setting the PIN stays.
  EXPECT_TRUE(owner->authenticated(token));
}

TEST_F(PinTest, BlockHoldsEvenTheRightPinUntilItRunsOut) {
  set_pin(create());
  // Only the wall clock moves in this test. The end of the block is stored as a wall time, so it
  // keeps its meaning after a restart, unlike the password throttle, which runs on the monotonic
  // clock.
  const double start = wall;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refusal([&] { pin_login("111111"); }), kWrongPin);
  wall = start + 299.9;
  EXPECT_EQ(refusal([&] { pin_login("482913"); }), kPinBlocked);
  EXPECT_EQ(refusal([&] { pin_login("111111"); }), kPinBlocked);
  // The form is checked before the block, so five digits get the 401 and not the 429.
  EXPECT_EQ(refusal([&] { pin_login("48291"); }), kMalformedPin);
  // Attempts during the block neither extend nor count.
  EXPECT_EQ(failures(), 5);
  EXPECT_EQ(blocked_until(), start + 300);

  // The block lives in the database: a restart keeps it.
  restart();
  EXPECT_EQ(refusal([&] { pin_login("482913"); }), kPinBlocked);

  // The end is exclusive: at exactly 300 s attempts are compared again.
  wall = start + 300;
  EXPECT_EQ(refusal([&] { pin_login("111111"); }), kWrongPin);
  // An expired block starts a new series at 1. Counting on from 5 would block again at the first
  // mistake.
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(blocked_until(), 0.0);
  EXPECT_TRUE(owner->authenticated(pin_login("482913")));
  EXPECT_EQ(failures(), std::nullopt);
}

TEST_F(PinTest, PinAttemptsLeaveThePasswordThrottleAlone) {
  set_pin(create());
  // Five of the seven fail and set the block, the last two meet it. None of them may reach the
  // password's list, which also holds after five.
  for (int i = 0; i < 7; ++i) refusal([&] { pin_login("111111"); });
  EXPECT_NO_THROW(login());
  // Logging in by password succeeds but does not lift the PIN block.
  EXPECT_EQ(refusal([&] { pin_login("482913"); }), kPinBlocked);
}

TEST_F(PinTest, ConfigurationRefusalsChangeNothing) {
  set_pin(create(), "482913");
  // Setting the PIN ended the session from create(), so two new ones are opened: one to make the
  // calls with, one to show that bystanders survive.
  const std::string token = login();
  const std::string other = login();
  // Puts one failure on record, so that a refused configuration that cleared the series would be
  // noticed.
  refusal([&] { pin_login("111111"); });
  const auto verifier = cell<sqlite::Blob>("SELECT verifier FROM zivora_local_pin");

  struct Case {
    const char* name;
    json::Value body;
    std::string token;
    Refusal refused;
  };
  const Refusal kNoSession{401, "Entra como ADM antes de configurar el PIN."};
  // All but the last two entries send the right password, so their refusal comes from the session
  // or the form. The last shows that switching the PIN off needs the password too.
  const Case cases[] = {
      {"no session",
       {{"enabled", true}, {"pin", "123456"}, {"confirmation", "123456"}, {"password", kPassword}},
       "",
       kNoSession},
      {"enabled as text",
       {{"enabled", "true"},
        {"pin", "123456"},
        {"confirmation", "123456"},
        {"password", kPassword}},
       token,
       kUnfitPin},
      {"enabled missing", {{"password", kPassword}}, token, kUnfitPin},
      {"different confirmation",
       {{"enabled", true}, {"pin", "123456"}, {"confirmation", "123457"}, {"password", kPassword}},
       token,
       kUnfitPin},
      {"no confirmation",
       {{"enabled", true}, {"pin", "123456"}, {"password", kPassword}},
       token,
       kUnfitPin},
      {"five digits",
       {{"enabled", true}, {"pin", "12345"}, {"confirmation", "12345"}, {"password", kPassword}},
       token,
       kUnfitPin},
      {"wrong password",
       {{"enabled", true}, {"pin", "123456"}, {"confirmation", "123456"}, {"password", "otra"}},
       token,
       kWrongPassword},
      {"disabling with a wrong password",
       {{"enabled", false}, {"password", "equivocada-000"}},
       token,
       kWrongPassword},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { owner->configure_pin(c.body, c.token); }), c.refused) << c.name;
  }
  EXPECT_EQ(cell<sqlite::Blob>("SELECT verifier FROM zivora_local_pin"), verifier);
  EXPECT_EQ(failures(), 1);
  EXPECT_TRUE(owner->authenticated(token));
  EXPECT_TRUE(owner->authenticated(other));
  // The two wrong passwords counted towards the password throttle.
  for (int i = 0; i < 3; ++i) refusal([&] { login("equivocada-000"); });
  // Two wrong passwords above and three here make five, so even the right password is held.
  EXPECT_EQ(refusal([&] { login(); }).first, 429);
}

TEST_F(PinTest, ConfigurationReplacesEverySessionAndLiftsTheBlock) {
  const std::string first = create();
  const std::string second = login();
  // Sets the block, which the configuration below has to lift together with ending both sessions.
  for (int i = 0; i < 5; ++i) refusal([&] { pin_login("111111"); });

  const std::string third = set_pin(first, "482913");
  EXPECT_FALSE(owner->authenticated(first));
  EXPECT_FALSE(owner->authenticated(second));
  EXPECT_TRUE(owner->authenticated(third));
  EXPECT_EQ(failures(), std::nullopt);
  const auto salt = cell<sqlite::Blob>("SELECT salt FROM zivora_local_pin");
  EXPECT_EQ(salt->size(), 32u);
  // The PIN goes through the same scrypt function as the password, with a salt of its own.
  EXPECT_EQ(cell<sqlite::Blob>("SELECT verifier FROM zivora_local_pin"),
            owner_crypto::password_verifier("482913", *salt));

  // Enabling again draws a new salt; the old PIN stops working.
  const std::string fourth = set_pin(third, "000000");
  EXPECT_NE(cell<sqlite::Blob>("SELECT salt FROM zivora_local_pin"), salt);
  // This miss starts a new series at 1, and the right PIN on the next line clears it.
  EXPECT_EQ(refusal([&] { pin_login("482913"); }), kWrongPin);
  EXPECT_NO_THROW(pin_login("000000"));

  // Disabling needs only the password, also when repeated.
  for (int i = 0; i < 2; ++i) {
    // Each round needs its own login, since the configuration before it ended or replaced the
    // earlier sessions.
    const std::string token = login();
    const std::string next =
        owner->configure_pin({{"enabled", false}, {"password", kPassword}}, token);
    EXPECT_FALSE(owner->authenticated(token));
    EXPECT_TRUE(owner->authenticated(next));
    EXPECT_EQ(cell<std::int64_t>("SELECT count(*) FROM zivora_local_pin"), 0);
  }
  // With the row gone, the former PIN is answered like any wrong one; nothing reveals that the PIN
  // is switched off.
  EXPECT_EQ(refusal([&] { pin_login("000000"); }), kWrongPin);
}

TEST_F(PinTest, StatusShowsTheStoredState) {
  // The 15 minutes are the 900 seconds that a session lasts.
  json::Value expected = {{"required", true},      {"enrolled", false},    {"authenticated", false},
                          {"username", "ADM"},     {"sessionMinutes", 15}, {"pinEnabled", false},
                          {"directUpdates", false}};
  EXPECT_EQ(owner->status(""), expected);
  EXPECT_FALSE(owner->direct_updates());

  const std::string token = set_pin(create());
  owner->configure_updates({{"enabled", true}}, token);
  expected["enrolled"] = true;
  expected["pinEnabled"] = true;
  expected["directUpdates"] = true;
  // Without a session the stored state is shown all the same; just "authenticated" stays false.
  EXPECT_EQ(owner->status(""), expected);
  expected["authenticated"] = true;
  // Compared as written text, so the answer must also match in the form in which it is sent out.
  EXPECT_EQ(json::write(owner->status(token), json::kAnswer), json::write(expected, json::kAnswer));
}

TEST_F(PinTest, ConsentIsStoredOnlyForABooleanFromASession) {
  const std::string token = create();
  const Refusal kNoSession{401, "Entra como ADM para autorizar las actualizaciones directas."};
  const Refusal kNotBoolean{422, "Indica si autorizas las actualizaciones directas."};
  // The body is valid here, so the refusal can only come from the unknown token.
  EXPECT_EQ(refusal([&] { owner->configure_updates({{"enabled", true}}, "otra"); }), kNoSession);
  // Values that could pass for true or false are not converted: 1, "true" and null are all
  // refused, as is a missing member below.
  for (const json::Value& enabled : {json::Value(1), json::Value("true"), json::Value(nullptr)}) {
    EXPECT_EQ(refusal([&] {
                owner->configure_updates({{"enabled", enabled}}, token);
              }),
              kNotBoolean)
        << enabled.dump();
  }
  EXPECT_EQ(refusal([&] { owner->configure_updates(json::Value::object(), token); }), kNotBoolean);
  EXPECT_FALSE(owner->direct_updates());

  EXPECT_EQ(owner->configure_updates({{"enabled", true}}, token),
            (json::Value{{"directUpdates", true}}));
  EXPECT_TRUE(owner->direct_updates());
  EXPECT_EQ(owner->configure_updates({{"enabled", false}}, token),
            (json::Value{{"directUpdates", false}}));
  // Withdrawing consent stores a 0 in the row rather than removing it.
  EXPECT_EQ(cell<std::int64_t>("SELECT direct_updates FROM zivora_owner_preferences"), 0);
  EXPECT_FALSE(owner->direct_updates());
  // Consent leaves the session alone.
  EXPECT_TRUE(owner->authenticated(token));
}

}  // namespace
}  // namespace zivora::testing
