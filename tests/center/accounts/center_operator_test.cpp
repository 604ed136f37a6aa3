#include "services/center/center_accounts/center_operator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "center/accounts/accounts_fixture.h"
#include "common/clock.h"
#include "contract/owner_crypto/owner_crypto.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "support/temp_dir.h"

namespace zivora::accounts {
namespace {

using json::Value;

const std::string kPassword = "contraseña-local-1";
// fault_of gives status, code and message as one string, and "accepted" when the call raises
// nothing, so one comparison covers all three parts.
const std::string kWrongPassword = "401 UNAUTHENTICATED Contraseña local incorrecta";

// The account session as the operator sees it, over an in-memory state.
class Host : public OperatorHost {
 public:
  // client and control are kept as references, so both must outlive the host; the fixture declares
  // them ahead of it.
  Host(std::filesystem::path root, Value profile, authority::CentralClient& client,
       AuthorityAccess& control)
      : root_(std::move(root)), profile_(std::move(profile)), client_(client), control_(control) {}

  std::filesystem::path root() const override { return root_; }
  identity::Protector protector() const override {
    return [](std::string_view value, bool) { return std::string(value); };
  }
  Value profile() const override { return profile_; }
  authority::CentralClient& client() override { return client_; }
  std::optional<authority::OwnerSession> owner_session() const override { return owner; }
  void require_human() override {
    contract::require(human, 401, "LOGIN_REQUIRED",
                      "Vuelve a iniciar sesión para controlar el Centro QA");
  }
  // Stamped with the machine's time, not the fixture's now_. A new operation_id comes with each
  // call, so repeating an operation means saving its record and sending that again.
  Value mutation(const Value& fields) const override {
    Value record = {{"operation_id", contract::uid()},
                    {"expected_revision", 0},
                    {"issued_at", std::int64_t(unix_now())}};
    // Copied after the defaults, so a field named like one of them replaces it.
    for (const auto& [name, value] : fields.items()) record[name] = value;
    return record;
  }
  AuthorityAccess& control() override { return control_; }
  std::optional<std::pair<std::string, std::string>> bridge() const override {
    return std::nullopt;
  }
  Value state_value(const std::string& key) const override {
    std::lock_guard hold(lock_);
    return state.value(key, Value());
  }
  // Replaces whole top-level keys and leaves the others alone. A key can be emptied this way but
  // not removed, which is why a finished enrolment shows operatorPending as {}. saves counts
  // calls, not keys.
  void update_state(const Value& changes) override {
    std::lock_guard hold(lock_);
    for (const auto& [name, value] : changes.items()) state[name] = value;
    ++saves;
  }

  Value state = Value::object();
  int saves = 0;
  bool human = true;
  std::optional<authority::OwnerSession> owner;

 private:
  std::filesystem::path root_;
  Value profile_;
  authority::CentralClient& client_;
  AuthorityAccess& control_;
  mutable std::mutex lock_;
};

class CenterOperatorTest : public AccountsTest {
 protected:
  // Runs after operator_ has been constructed, so the operator gets its id and key while there is
  // still no owner session; provisioning is what needs one.
  CenterOperatorTest() {
    control_.accept(grant(center_, "center"));
    const Value session = center_.client->request(
        "POST", "/qa/login", Value{{"email", "dueno@qa.korvane.test"}, {"password", "x"}});
    host_.owner = authority::OwnerSession{session.at("token").get<std::string>(),
                                          session.at("csrf").get<std::string>()};
  }

  // Called while host_ is being initialised, so it may use the base fixture's standin_ but none of
  // this class's later members. The tableIds come back as the table_ids of the pairing request.
  Value profile() const {
    return {{"authorityOrigin", standin_.origin()},
            {"tlsSpkiSha256DER", testing::CentralStandIn::pin()},
            {"authorityPublicKey", testing::CentralStandIn::authority_public()},
            {"scope", qa_scope()},
            {"tableIds", Value::array({"qa-mesa-1", "qa-mesa-2"})}};
  }

  CenterOperator& enrolled() {
    operator_.provision({{"new_password", kPassword}});
    return operator_;
  }

  // Matches the end of the target, so "/pairings" finds the pairing requests and passes over
  // "/pairings/redeem". A matching request must carry a JSON body.
  Value bodies(const std::string& ending) const {
    Value found = Value::array();
    for (const Value& request : standin_.requests()) {
      const std::string target = request.at("target").get<std::string>();
      // Without the size test the subtraction would wrap on a target shorter than ending.
      if (target.size() >= ending.size() &&
          target.compare(target.size() - ending.size(), ending.size(), ending) == 0)
        found.push_back(Value::parse(request.at("body").get<std::string>()));
    }
    return found;
  }

  // Declared in order of use: control_ and host_ refer to the client in center_, host_ also to
  // control_, and operator_ to host_. Reordering would build one over an object that does not
  // exist yet.
  Device center_ = device("center-host");
  AuthorityAccess control_{*center_.client, qa_scope()};
  testing::TempDir root_;
  Host host_{root_.path(), profile(), *center_.client, control_};
  // Seconds on the operator's own clock. The lambda reads the member at each call, so a test moves
  // time by adding to it; the authority's time is separate and moves with time_offset.
  double now_ = 5000;
  CenterOperator operator_{host_, [this] { return now_; }};
};

TEST_F(CenterOperatorTest, ConstructionGivesTheOperatorItsIdentityOnce) {
  const std::string device = host_.state.at("operatorDeviceId");
  EXPECT_TRUE(std::regex_match(device, std::regex("operator-[0-9a-f-]{36}"))) << device;
  EXPECT_EQ(operator_.device(), device);
  EXPECT_EQ(host_.saves, 1);
  EXPECT_TRUE(std::filesystem::exists(root_ / "operator-key.json"));
  EXPECT_EQ(operator_.profile(), std::nullopt);
  EXPECT_TRUE(
      std::regex_match(operator_.cookie_name(), std::regex("zivora_operator_[0-9a-f]{12}")));
  EXPECT_EQ(operator_.cookie_name(), "zivora_operator_" + contract::digest(device).substr(0, 12));
  EXPECT_EQ(operator_.public_record(), Value({{"enabled", true},
                                              {"enrolled", false},
                                              {"operatorId", device},
                                              {"ready", false},
                                              {"error", nullptr}}));

  // Same state and same root, so the id and the key are found again and nothing more is saved.
  const CenterOperator again(host_);
  EXPECT_EQ(again.device(), device);
  EXPECT_EQ(again.key().kid(), operator_.key().kid());
  EXPECT_EQ(host_.saves, 1);

  // An empty id counts as none: a new one is made and stored over it.
  host_.state["operatorDeviceId"] = "";
  const CenterOperator renamed(host_);
  EXPECT_NE(renamed.device(), device);
  EXPECT_EQ(host_.state.at("operatorDeviceId"), renamed.device());
}

TEST_F(CenterOperatorTest, ProvisionEnrolsThroughCandidatePairingAndRedeem) {
  EXPECT_EQ(operator_.provision({{"new_password", kPassword}}),
            Value({{"enrolled", true}, {"operatorId", operator_.device()}}));
  const std::string prefix(contract::PREFIX);
  const Value pairs = bodies("/pairings");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].at("purpose"), "operator");
  EXPECT_EQ(pairs[0].at("identity_binding_id"), nullptr);
  EXPECT_EQ(pairs[0].at("center_epoch"), 1);
  EXPECT_EQ(pairs[0].at("table_ids"), Value::array({"qa-mesa-1", "qa-mesa-2"}));
  // The pairing asks for these four; the session test relies on broadcast.devices.manage not being
  // among them.
  EXPECT_EQ(pairs[0].at("permissions"),
            Value::array({"broadcast.view", "broadcast.tables.select", "broadcast.layout.control",
                          "broadcast.replay.control"}));
  EXPECT_EQ(bodies("/operator-candidates/self").size(), 1u);
  EXPECT_EQ(bodies("/pairings/redeem").size(), 1u);

  const auto row = operator_.profile();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, operator_.device());
  EXPECT_EQ(row->user_id, "qa-user-dueno");
  // grant_id ties the row to the stored grant; login refuses when the two differ.
  EXPECT_EQ(row->grant_id, host_.state.at("operatorGrant").at("payload").at("grant_id"));
  EXPECT_EQ(row->salt.size(), 32u);
  EXPECT_EQ(row->verifier, owner_crypto::password_verifier(kPassword, row->salt));
  EXPECT_EQ(host_.state.at("operatorPending"), Value::object());
  EXPECT_EQ(host_.state.at("operatorApproval").at("status"), "approved");
  EXPECT_TRUE(operator_.public_record().at("ready"));

  standin_.control("/clear");
  // An existing password is kept, and the refusal comes before any request to the authority.
  EXPECT_EQ(fault_of([&] {
              operator_.provision({{"new_password", kPassword}});
            }),
            "409 ALREADY_ENROLLED La contraseña local ya existe y se conserva");
  EXPECT_EQ(standin_.requests().size(), 0u);
}

TEST_F(CenterOperatorTest, ProvisionChecksThePasswordThenTheOwner) {
  // With the human check failing from the start, the fault tells how far provision got: an unfit
  // password still gives 422, and 401 means the length was accepted.
  host_.human = false;
  const std::string unfit =
      "422 INVALID_ARGUMENT Elige una contraseña local de 12 a 128 caracteres";
  const std::string stale =
      "401 LOGIN_REQUIRED Vuelve a iniciar sesión para controlar el Centro QA";
  // Twelve characters, but 24 bytes in UTF-8.
  std::string twelve_enye;
  for (int i = 0; i < 12; ++i) twelve_enye += "ñ";
  // Both ends of the range with their neighbours: 11 and 129 are refused, 12 and 128 reach the
  // next check. A number and null count as unfit passwords too.
  const std::pair<Value, std::string> cases[] = {
      {std::string(11, 'a'), unfit},
      {std::string(12, 'a'), stale},
      {twelve_enye, stale},
      {std::string(128, 'a'), stale},
      {std::string(129, 'a'), unfit},
      {5, unfit},
      {nullptr, unfit},
  };
  for (const auto& [password, expected] : cases) {
    EXPECT_EQ(fault_of([&] {
                operator_.provision({{"new_password", password}});
              }),
              expected)
        << password.dump();
  }
  EXPECT_EQ(fault_of([&] { operator_.provision(Value::object()); }), unfit);
  host_.human = true;
  host_.owner.reset();
  EXPECT_EQ(fault_of([&] {
              operator_.provision({{"new_password", kPassword}});
            }),
            "401 LOGIN_REQUIRED Conecta primero la cuenta del propietario");
}

TEST_F(CenterOperatorTest, ALostRedeemAnswerIsRecoveredByItsOperation) {
  standin_.control("/state", {{"lose", Value::array({"/pairings/redeem"})}});
  EXPECT_NE(fault_of([&] { operator_.provision({{"new_password", kPassword}}); }), "accepted");
  // The operation is saved before its answer is known, so it outlives the loss; there is no grant
  // to store yet.
  EXPECT_TRUE(host_.state.at("operatorPending").contains("redeem"));
  EXPECT_FALSE(host_.state.contains("operatorGrant"));

  EXPECT_EQ(fault_of([&] { operator_.provision({{"new_password", kPassword}}); }), "accepted");
  // Counts run over both attempts. The second asks by the saved operation what became of the
  // redeem, so it neither redeems twice nor starts a new candidate or pairing.
  EXPECT_EQ(bodies("/operations/recover").size(), 1u);
  EXPECT_EQ(bodies("/operator-candidates/self").size(), 1u);
  EXPECT_EQ(bodies("/pairings").size(), 1u);
  EXPECT_EQ(bodies("/pairings/redeem").size(), 1u);
  EXPECT_TRUE(operator_.profile());
}

TEST_F(CenterOperatorTest, ALostPairingAnswerResendsTheSavedOperations) {
  standin_.control("/state", {{"lose", Value::array({"/pairings"})}});
  EXPECT_NE(fault_of([&] { operator_.provision({{"new_password", kPassword}}); }), "accepted");
  // A copy, since the second attempt ends by emptying operatorPending.
  const Value saved = host_.state.at("operatorPending");
  ASSERT_TRUE(saved.contains("self") && saved.contains("pair"));

  EXPECT_EQ(fault_of([&] { operator_.provision({{"new_password", kPassword}}); }), "accepted");
  const Value candidates = bodies("/operator-candidates/self");
  const Value pairs = bodies("/pairings");
  // Unlike a lost redeem, a lost pairing answer goes back to the candidate, yet with the operation
  // ids saved the first time, so both requests are repeats and not new operations.
  ASSERT_EQ(candidates.size(), 2u);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(candidates[1].at("operation_id"), saved.at("self").at("operation_id"));
  EXPECT_EQ(pairs[1].at("operation_id"), saved.at("pair").at("operation_id"));
}

TEST_F(CenterOperatorTest, AStoredGrantWithoutItsRowIsFinishedLocally) {
  enrolled();
  // Leaves operatorGrant in the state but no row, as when work stops between storing the grant and
  // writing the row.
  operator_.db(
      [](sqlite::Connection& connection) { connection.execute("DELETE FROM operator_profile"); });
  standin_.control("/clear");
  EXPECT_EQ(fault_of([&] { operator_.provision({{"new_password", kPassword}}); }), "accepted");
  // The three enrolment steps stay unsent: the stored grant and the password given are enough to
  // write the row.
  EXPECT_EQ(bodies("/operator-candidates/self").size(), 0u);
  EXPECT_EQ(bodies("/pairings").size(), 0u);
  EXPECT_EQ(bodies("/pairings/redeem").size(), 0u);
  EXPECT_TRUE(operator_.profile());
}

TEST_F(CenterOperatorTest, AForeignGrantIsNeverHeldNorStored) {
  standin_.control("/state", {{"operator_grant_user", "user-ajeno"}});
  EXPECT_EQ(fault_of([&] {
              operator_.provision({{"new_password", kPassword}});
            }),
            "403 SCOPE_MISMATCH Identidad de operador ajena");
  // The grant is refused before it is taken up or saved, so neither the access nor the state holds
  // it, while the redeem stays pending.
  EXPECT_EQ(operator_.access().grant(), Value());
  EXPECT_FALSE(host_.state.contains("operatorGrant"));
  EXPECT_TRUE(host_.state.at("operatorPending").contains("redeem"));
  EXPECT_FALSE(operator_.public_record().at("ready"));
}

TEST_F(CenterOperatorTest, ACandidateOfAnotherDeviceIsRefused) {
  standin_.control("/state", {{"candidate", {{"device_id", "operator-otro"}}}});
  EXPECT_EQ(fault_of([&] {
              operator_.provision({{"new_password", kPassword}});
            }),
            "403 SCOPE_MISMATCH El candidato no corresponde a este operador");
  EXPECT_FALSE(host_.state.contains("operatorApproval"));
  EXPECT_TRUE(host_.state.at("operatorPending").contains("self"));
}

TEST_F(CenterOperatorTest, AnExpiredPairingIsAskedForOnceMore) {
  standin_.control("/state", {{"pairing_expires_in", 0}});
  EXPECT_NE(fault_of([&] { operator_.provision({{"new_password", kPassword}}); }), "accepted");
  const Value pairs = bodies("/pairings");
  ASSERT_EQ(pairs.size(), 2u);
  // Asking again takes a new operation id. Sending the saved one would repeat the old request, as
  // in the lost-answer test, not ask for another pairing.
  EXPECT_NE(pairs[0].at("operation_id"), pairs[1].at("operation_id"));
  // The second answer is used as it comes: the authority refuses its code.
  EXPECT_EQ(bodies("/pairings/redeem").size(), 1u);
}

TEST_F(CenterOperatorTest, LoginThrottlesWrongPasswordsForFiveMinutes) {
  enrolled();
  // Twice the limit of five, yet no 429: a password over 128 characters, like the null below, is
  // refused without counting as a failure.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(fault_of([&] { operator_.login(std::string(129, 'a')); }), kWrongPassword);
  }
  EXPECT_EQ(fault_of([&] { operator_.login(Value()); }), kWrongPassword);
  // Five counted failures at 5000, 5010, 5020, 5030 and 5040, leaving the clock at 5050.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fault_of([&] { operator_.login("otra-contraseña"); }), kWrongPassword);
    now_ += 10;
  }
  const std::string throttled = "429 RATE_LIMITED Espera cinco minutos antes de intentar de nuevo";
  // The limit holds whatever the password, so even the right one is refused.
  EXPECT_EQ(fault_of([&] { operator_.login(kPassword); }), throttled);
  // The oldest failure counts while it is less than 300 s old.
  now_ += 249;
  // At 5299 the failure of 5000 is 299 s old, so five still count.
  EXPECT_EQ(fault_of([&] { operator_.login(kPassword); }), throttled);
  // At 5300 it is 300 s old and drops out, leaving four. The two throttled attempts were not
  // recorded themselves, or the count would still be too high.
  now_ += 1;
  const auto [token, answer] = operator_.login(kPassword);
  EXPECT_EQ(answer, Value({{"authenticated", true},
                           {"csrf", answer.at("csrf")},
                           {"operatorId", operator_.device()},
                           {"expiresIn", 900}}));
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(answer.at("csrf").get<std::string>().size(), 43u);
}

TEST_F(CenterOperatorTest, LoginWithoutEnrolmentCountsAsAFailure) {
  // Without a row the fault is the same as for a wrong password and counts alike, so the sixth
  // attempt meets the throttle.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fault_of([&] { operator_.login(kPassword); }), kWrongPassword);
  }
  EXPECT_EQ(fault_of([&] { operator_.login(kPassword); }).substr(0, 3), "429");
}

TEST_F(CenterOperatorTest, SessionsAuthorizeCommandsWithTheirCsrfToken) {
  enrolled();
  const auto [token, answer] = operator_.login(kPassword);
  const std::string csrf = answer.at("csrf");
  const Value status = operator_.status(token);
  EXPECT_TRUE(status.at("authenticated"));
  EXPECT_EQ(status.at("csrf"), csrf);
  EXPECT_TRUE(status.at("enrolled"));
  // An empty token is answered, not refused: status reports no session and an empty csrf.
  EXPECT_FALSE(operator_.status("").at("authenticated"));
  EXPECT_EQ(operator_.status("").at("csrf"), "");

  const std::string login_required =
      "401 LOGIN_REQUIRED Inicia sesión con la contraseña local del operador";
  // A missing or altered csrf gives the same fault as no session at all.
  EXPECT_EQ(fault_of([&] { operator_.authorize(token, "", "broadcast.view"); }), login_required);
  EXPECT_EQ(fault_of([&] { operator_.authorize(token, csrf + "x", "broadcast.view"); }),
            login_required);
  EXPECT_EQ(operator_.authorize(token, csrf, "broadcast.tables.select").at("purpose"), "operator");
  EXPECT_EQ(fault_of([&] { operator_.authorize(token, csrf, "broadcast.devices.manage"); }),
            "403 FORBIDDEN Esta cuenta no tiene ese permiso");

  // Each successful command restarts the idle limit; status does not.
  now_ += 899;
  operator_.status(token);
  EXPECT_EQ(fault_of([&] { operator_.authorize(token, csrf, "broadcast.view"); }), "accepted");
  // The command at 5899 restarted the limit, so at 6799 exactly 900 s have passed: 899 was still
  // accepted, 900 is not.
  now_ += 900;
  EXPECT_EQ(fault_of([&] { operator_.authorize(token, csrf, "broadcast.view"); }), login_required);
  EXPECT_FALSE(operator_.status(token).at("authenticated"));

  const auto [second, second_answer] = operator_.login(kPassword);
  EXPECT_NE(second, token);
  operator_.invalidate();
  EXPECT_EQ(fault_of([&] {
              operator_.authorize(second, second_answer.at("csrf").get<std::string>(),
                                  "broadcast.view");
            }),
            login_required);
  // Logging out a session that is already gone gives the ordinary answer.
  EXPECT_EQ(operator_.logout(second), Value({{"authenticated", false}}));
}

TEST_F(CenterOperatorTest, EightSessionsAtMostAndTheProfileMustMatchTheGrant) {
  enrolled();
  std::string first;
  // The clock stands still, so all eight are live when the ninth login asks.
  for (int i = 0; i < 8; ++i) {
    const auto [token, answer] = operator_.login(kPassword);
    if (i == 0) first = token;
  }
  EXPECT_EQ(fault_of([&] { operator_.login(kPassword); }),
            "429 RATE_LIMITED Demasiadas sesiones locales");
  // Frees one place, and the login after it brings the count back to eight.
  operator_.logout(first);
  EXPECT_EQ(fault_of([&] { operator_.login(kPassword); }), "accepted");

  // Makes the row disagree with the grant the operator holds. Eight sessions are open at this
  // point, so a 403 rather than a 429 shows that the comparison comes before the session limit.
  operator_.db([](sqlite::Connection& connection) {
    connection.execute("UPDATE operator_profile SET grant_id='grant-antiguo'");
  });
  EXPECT_EQ(fault_of([&] { operator_.login(kPassword); }),
            "403 SCOPE_MISMATCH El perfil del operador cambió");
}

TEST_F(CenterOperatorTest, RestoreTakesTheStoredGrantUpAgain) {
  operator_.set_last_error("OPERATOR_UNAVAILABLE");
  // With no grant stored there is nothing to restore, and an earlier error is left standing.
  operator_.restore();
  EXPECT_EQ(operator_.last_error(), "OPERATOR_UNAVAILABLE");

  enrolled();
  operator_.invalidate();
  EXPECT_FALSE(operator_.access().clock()->ready());
  const int saves = host_.saves;
  operator_.restore();
  EXPECT_EQ(operator_.last_error(), std::nullopt);
  EXPECT_TRUE(operator_.access().clock()->ready());
  // The grant is unchanged, so restore does not write it back.
  EXPECT_EQ(host_.saves, saves);

  // A grant the authority no longer lists is only recorded.
  standin_.control("/state",
                   {{"active_grant_revisions", Value::array()}, {"snapshot_revision", 100}});
  operator_.restore();
  EXPECT_EQ(operator_.last_error(), "GRANT_REVOKED");
}

TEST_F(CenterOperatorTest, CommandsOnATableCheckItsBindingUnderTheOperatorGrant) {
  // The table is bound before the operator's pairing, so the operator's
  // grant names it.
  const Value binding =
      register_binding(*center_.client, registration(), *host_.owner, *table_key_).at("binding");
  enrolled();
  const auto [token, answer] = operator_.login(kPassword);
  const std::string csrf = answer.at("csrf");
  TableBinding table{"qa-mesa-2",      "install-2",
                     "table-device-2", binding.at("payload").at("binding_id").get<std::string>(),
                     binding,          table_key_->public_record(),
                     table_pin_};
  const Value payload = operator_.authorize(token, csrf, "broadcast.replay.control", table);
  EXPECT_EQ(payload.at("table_bindings").size(), 1u);
  // The rest still agrees with the signed binding; one differing pin is enough to refuse the
  // command.
  table.tls_pin = std::string(64, 'e');
  EXPECT_EQ(fault_of([&] { operator_.authorize(token, csrf, "broadcast.replay.control", table); }),
            "403 SCOPE_MISMATCH El vínculo firmado no corresponde a esta señal");
}

TEST_F(CenterOperatorTest, RestoreRenewsAnExpiredGrant) {
  enrolled();
  const Value held = host_.state.at("operatorGrant");
  // Refers into held, which stays as it is for the comparison below; the edits go to the copy in
  // payload.
  const Value& old = held.at("payload");
  // The authority's time moves past the grant's end.
  const auto later = std::int64_t(unix_now()) + 4000;
  Value payload = old;
  payload["revision"] = 2;
  // The authority will be 4000 s ahead, so the renewed grant is dated by its time: valid from one
  // second before it until 600 s after.
  payload["issued_at"] = later - 1;
  payload["not_before"] = later - 1;
  payload["expires_at"] = later + 600;
  const Value renewed = standin_.sign(payload);
  // Lists the operator's grant at revision 2, the one signed above, so that the renewed grant
  // counts as active.
  standin_.control("/state",
                   {{"time_offset", 4000},
                    {"snapshot_revision", 1000},
                    {"active_grant_revisions",
                     Value::array({{{"grant_id", "grant-center-1"}, {"revision", 1}},
                                   {{"grant_id", old.at("grant_id")}, {"revision", 2}}})}});

  // The authority answers the renewal without a grant: the failure reaches
  // the caller and the expiry stays recorded.
  EXPECT_EQ(fault_of([&] { operator_.restore(); }).substr(0, 3), "502");
  EXPECT_EQ(operator_.last_error(), "GRANT_EXPIRED");
  // The old grant stays stored, so a later restore can try the renewal again.
  EXPECT_EQ(host_.state.at("operatorGrant"), held);

  standin_.control("/state", {{"renewal", {{"grant", renewed}}}});
  const int saves = host_.saves;
  operator_.restore();
  EXPECT_EQ(operator_.last_error(), std::nullopt);
  EXPECT_EQ(host_.state.at("operatorGrant"), renewed);
  EXPECT_EQ(host_.saves, saves + 1);
  EXPECT_EQ(operator_.access().grant(), renewed);
}

}  // namespace
}  // namespace zivora::accounts
