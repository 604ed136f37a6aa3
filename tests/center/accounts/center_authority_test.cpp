#include "services/center/center_accounts/center_authority.h"

#include <gtest/gtest.h>

#include "center/accounts/accounts_fixture.h"
#include "common/clock.h"

namespace zivora::accounts {
namespace {

using json::Value;

// The same text answers a wrong device, key, audience, scope or purpose, so a match shows that a
// grant was refused but not which member caused it.
const std::string kForeign = "403 SCOPE_MISMATCH Permiso ajeno a este Centro";

// The base constructor has posted the first state by the time this member registers its device.
// GoogleTest builds a new fixture for each test, so grant numbers start again at 1.
class AuthorityAccessTest : public AccountsTest {
 protected:
  Device center_ = device("center-host");
};

// An output access needs a non-empty output id, and the other purposes must come without one. An
// absent id and an empty one are separate cases because both have to be refused for output.
TEST_F(AuthorityAccessTest, ConstructionRefusesPurposesAndScopes) {
  authority::CentralClient& client = *center_.client;
  const std::string refused = "422 INVALID_ARGUMENT Propósito de acceso inválido";
  const struct {
    std::string purpose;
    std::optional<std::string> output_id;
    std::string expected;
  } cases[] = {
      {"output", std::nullopt, refused},      {"output", "", refused},
      {"center", "output-1", refused},        {"operator", "output-1", refused},
      {"table", std::nullopt, refused},       {"output", "output-1", "accepted"},
      {"operator", std::nullopt, "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        fault_of([&] { AuthorityAccess(client, qa_scope(), nullptr, c.purpose, c.output_id); }),
        c.expected)
        << c.purpose;
  }
  Value scope = qa_scope();
  scope.erase("branch_id");
  // Two arguments are wrong here, the scope and the purpose "table". The scope's message comes
  // back, so the scope is looked at first.
  EXPECT_EQ(fault_of([&] { AuthorityAccess(client, scope, nullptr, "table"); }),
            "422 INVALID_ARGUMENT Message does not match scope");
}

TEST_F(AuthorityAccessTest, AcceptRefusesGrantsOfAnotherDeviceOrCenterAndKeepsTheEarlierOne) {
  AuthorityAccess access(*center_.client, qa_scope());
  const Value good = grant(center_, "center");
  access.accept(good);
  const Device other = device("center-other");
  // Keeps the right device id but carries another device's key, so matching the id alone would not
  // be enough to refuse it.
  Value other_subject = {{"principal_type", "center_agent"},
                         {"user_id", nullptr},
                         {"device_id", "center-host"},
                         {"key", other.key->public_record()}};
  Value wrong_scope = qa_scope();
  wrong_scope["center_id"] = "otro-centro";
  // Each of these is properly signed and listed as active, so the refusal comes from the contents
  // alone. Apart from the first and the third, each keeps purpose and holder and replaces a single
  // member of the payload.
  const Value refused[] = {
      grant(center_, "output"),
      grant(center_, "center", {{"output_id", "output-1"}}),
      grant(other, "center"),
      grant(center_, "center", {{"subject", other_subject}}),
      grant(center_, "center", {{"audience", Value::array({"zivora-center:otro-centro"})}}),
      grant(center_, "center", {{"scope", wrong_scope}}),
      grant(center_, "center",
            {{"subject",
              {{"principal_type", "operator"},
               {"user_id", "user-1"},
               {"device_id", "center-host"},
               {"key", center_.key->public_record()}}}}),
  };
  for (const Value& document : refused) {
    EXPECT_EQ(fault_of([&] { access.accept(document); }), kForeign) << document.dump();
  }
  // A refused document must not displace the held one: after seven refusals the first grant is
  // still there and still answers checks.
  EXPECT_EQ(access.grant(), good);
  EXPECT_EQ(access.check("broadcast.view").at("grant_id"), good.at("payload").at("grant_id"));

  // A forged signature never reaches the grant tests.
  Value forged = grant(center_, "center");
  // Changes the payload after signing. The 401 instead of the 403 above shows that the signature
  // is verified before the contents are compared.
  forged["payload"]["permissions"].push_back("broadcast.devices.manage");
  EXPECT_EQ(fault_of([&] { access.accept(forged); }), "401 UNAUTHENTICATED Signature rejected");
}

TEST_F(AuthorityAccessTest, OperatorGrantsNeedANamedUser) {
  const Device operator_device = device("operator-1");
  AuthorityAccess access(*operator_device.client, qa_scope(), nullptr, "operator");
  // Changes replace the subject as a whole, so a complete one is borrowed from a throwaway grant
  // and only its user id is emptied. Device and key stay right, which leaves the missing user as
  // the reason for refusal.
  Value subject = grant(operator_device, "operator").at("payload").at("subject");
  subject["user_id"] = nullptr;
  EXPECT_EQ(fault_of([&] {
              access.accept(grant(operator_device, "operator", {{"subject", subject}}));
            }),
            kForeign);
  EXPECT_EQ(fault_of([&] { access.accept(grant(operator_device, "operator")); }), "accepted");
}

// With no grant held, the answer is the setup message whatever the permission. Once a grant is in
// place, a permission missing from its list, such as broadcast.replay.control, gives FORBIDDEN.
TEST_F(AuthorityAccessTest, CheckAsksForAGrantAndItsPermission) {
  AuthorityAccess access(*center_.client, qa_scope());
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view"); }),
            "403 CENTRAL_SETUP_REQUIRED Conecta la cuenta y autoriza las mesas del Centro QA");
  access.accept(grant(center_, "center"));
  EXPECT_EQ(fault_of([&] { access.check("broadcast.replay.control"); }),
            "403 FORBIDDEN Esta cuenta no tiene ese permiso");
  EXPECT_EQ(access.check("broadcast.view").at("purpose"), "center");

  // An expired grant is the client's refusal, passed on as it is, and the
  // grant held before stays.
  const Value expired = grant(center_, "center", {{"expires_at", std::int64_t(unix_now()) - 1}});
  EXPECT_EQ(fault_of([&] { access.accept(expired); }), "401 GRANT_EXPIRED Authority expired");
  // The expired document was this test's second, grant-center-2, so the id ending in 1 proves that
  // the earlier grant is still the one in use.
  EXPECT_EQ(access.check("broadcast.view").at("grant_id"), "grant-center-1");
}

// A table check passes only if three sources agree: the table entry in the grant, the signed
// binding document and the binding revision in the authority's snapshot. The cases below spoil one
// side at a time and leave the grant as it is.
TEST_F(AuthorityAccessTest, TableChecksFollowTheGrantTheSignedBindingAndTheSnapshot) {
  AuthorityAccess access(*center_.client, qa_scope());
  access.accept(grant(center_, "center"));
  const Value document = binding();
  EXPECT_EQ(access.check("broadcast.view", table_fields(document)).at("purpose"), "center");
  // The same document with its members in another order.
  Value reordered = Value::object();
  // Only the outer members change places, their values stay equal. A stored document must pass
  // whatever order its members were written in.
  reordered["signature"] = document.at("signature");
  reordered["payload"] = document.at("payload");
  reordered["protected"] = document.at("protected");
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view", table_fields(reordered)); }), "accepted");

  // Which text comes back depends on the field: table, installation and device are matched against
  // the grant and give the first, while the binding id, pin, key and the document's own contents
  // give the second.
  const std::string unbound = "403 SCOPE_MISMATCH La mesa no corresponde a su vínculo autorizado";
  const std::string unsigned_ = "403 SCOPE_MISMATCH El vínculo firmado no corresponde a esta señal";
  const double now = unix_now();
  struct Case {
    std::string name;
    std::function<void(TableBinding&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"unknown table", [](TableBinding& t) { t.table = "qa-mesa-9"; }, unbound},
      {"other installation", [](TableBinding& t) { t.installation = "install-2"; }, unbound},
      {"other device", [](TableBinding& t) { t.device = "table-device-2"; }, unbound},
      {"other binding id", [](TableBinding& t) { t.binding_id = "binding-2"; }, unsigned_},
      {"other pin", [](TableBinding& t) { t.tls_pin = std::string(64, 'd'); }, unsigned_},
      {"other device key",
       [](TableBinding& t) { t.device_key = contract::Key("k").public_record(); }, unsigned_},
      {"old revision",
       [&](TableBinding& t) {
         // Signed anew, so the signature holds and only the revision is wrong: 2 against the 3 in
         // the grant and the snapshot.
         t.binding_document = binding({{"revision", 2}});
       },
       unsigned_},
      {"retired",
       [&](TableBinding& t) {
         t.binding_document = binding({{"status", "retired"}});
       },
       unsigned_},
      {"not yet valid",
       [&](TableBinding& t) {
         t.binding_document = binding({{"not_before", now + 120}});
       },
       unsigned_},
      {"expired",
       [&](TableBinding& t) {
         t.binding_document = binding({{"expires_at", now - 1}});
       },
       unsigned_},
      {"unsigned", [&](TableBinding& t) { t.binding_document["payload"]["revision"] = 4; },
       "401 UNAUTHENTICATED Signature rejected"},
  };
  // The last case edits the payload without signing it again. Its revision 4 would not match
  // either, but the signature is tested first, so the answer is 401 and not the mismatch text.
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    TableBinding table = table_fields(document);
    c.change(table);
    EXPECT_EQ(fault_of([&] { access.check("broadcast.view", table); }), c.expected) << c.name;
  }
  // Without a table the binding arguments are not looked at.
  EXPECT_EQ(access.check("broadcast.view").at("purpose"), "center");
}

// The grant lists qa-mesa-1 twice, first with install-1 and then with install-2. The stored fields
// say install-1 and pass, so the first entry for a table decides and the later one does not
// override it.
TEST_F(AuthorityAccessTest, TableChecksFollowTheFirstGrantEntryAndTheSnapshotRevision) {
  AuthorityAccess access(*center_.client, qa_scope());
  Value later = table_reference();
  later["installation_id"] = "install-2";
  access.accept(
      grant(center_, "center", {{"table_bindings", Value::array({table_reference(), later})}}));
  const Value document = binding();
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view", table_fields(document)); }), "accepted");

  // The snapshot moves the binding to another revision: the grant and the
  // document still agree with each other, but not with the authority.
  set_state(
      {{"binding_revisions", Value::array({{{"binding_id", "binding-1"}, {"revision", 4}}})}});
  // Accepting the held grant again brings the new snapshot in, and the check then finds revision 4
  // where grant and document say 3. A new grant made here instead would post the fixture's list
  // again and put revision 3 back.
  access.accept(access.grant());
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view", table_fields(document)); }),
            "403 GRANT_REVOKED El vínculo de la mesa cambió");
}

TEST_F(AuthorityAccessTest, PollRefreshesEveryThirtySecondsAndBlocksOnARefusal) {
  ManualTime time;
  AuthorityAccess access(*center_.client, qa_scope(), time.clock());
  // Without a grant there is nothing to refresh, so this poll must send no request.
  access.poll();
  EXPECT_EQ(count_requests("/security-state"), 0u);
  access.accept(grant(center_, "center"));
  // The skew is added to the running clock, so real time counts as well: 29 seconds stay under the
  // limit as long as the steps since accept take less than one more. The next second reaches 30,
  // which is already due.
  time.advance(29);
  access.poll();
  EXPECT_EQ(count_requests("/security-state"), 0u);
  time.advance(1);
  access.poll();
  EXPECT_EQ(count_requests("/security-state"), 1u);
  EXPECT_EQ(access.connection(), "online");

  // An unreachable authority: offline, nothing thrown, still usable.
  standin_.control("/script", {{"status", 503}, {"body", Value::object()}});
  time.advance(30);
  EXPECT_EQ(fault_of([&] { access.poll(); }), "accepted");
  EXPECT_EQ(access.connection(), "offline");
  // Offline differs from blocked: after a 503 the held grant goes on answering, while after the
  // 403 below it does not.
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view"); }), "accepted");

  // A refusal: blocked, thrown, and the clock needs a new checkpoint.
  time.advance(30);
  // Two answers are scripted in the order of the exchange, a challenge and then the refusal, so
  // that the 403 meets the request that follows the challenge.
  standin_.control("/script", {{"status", 200}, {"body", {{"challenge_id", "c"}, {"nonce", "n"}}}});
  standin_.control(
      "/script",
      {{"status", 403}, {"body", {{"error", {{"code", "GRANT_REVOKED"}, {"message", "no"}}}}}});
  EXPECT_EQ(fault_of([&] { access.poll(); }).substr(0, 3), "403");
  EXPECT_EQ(access.connection(), "blocked");
  // Twenty characters are exactly the status, the code and the space after it, so the message that
  // follows is left open.
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view"); }).substr(0, 20),
            "503 CLOCK_UNTRUSTED ");
  // The grant itself survived the refusal, so accepting it once more is enough to get back online.
  access.accept(access.grant());
  EXPECT_EQ(access.connection(), "online");
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view"); }), "accepted");
}

TEST_F(AuthorityAccessTest, InvalidateAndPublicReport) {
  AuthorityAccess access(*center_.client, qa_scope());
  const Value fresh = access.public_record();
  // Before any grant the record is already complete, with the connection pending and expires null,
  // so a reader finds the same members at every stage.
  EXPECT_EQ(fresh, Value({{"mode", "restricted-hybrid-qa"},
                          {"connected", false},
                          {"connection", "pending"},
                          {"scope", qa_scope()},
                          {"expires", nullptr},
                          {"tableVerificationImplemented", false},
                          {"commercialReady", false}}));
  // The grant ends before the security state does.
  const Value document = grant(center_, "center", {{"expires_at", std::int64_t(unix_now()) + 100}});
  access.accept(document);
  const Value online = access.public_record();
  EXPECT_TRUE(online.at("connected"));
  EXPECT_EQ(online.at("connection"), "online");
  EXPECT_EQ(online.at("expires"), document.at("payload").at("expires_at"));

  // Takes away the trust in the clock but not the grant: checks fail with CLOCK_UNTRUSTED, while
  // the document stays available to be accepted again.
  access.invalidate();
  EXPECT_EQ(access.connection(), "checkpoint-required");
  EXPECT_FALSE(access.public_record().at("connected"));
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view"); }).substr(0, 20),
            "503 CLOCK_UNTRUSTED ");
  EXPECT_EQ(access.grant(), document);
}

TEST_F(AuthorityAccessTest, CenterAccessRoutesPermissionsAndFollowsTheLogin) {
  const Device output_device = device("output-device");
  CenterAccess guard(std::make_unique<AuthorityAccess>(*center_.client, qa_scope()),
                     std::make_unique<AuthorityAccess>(*output_device.client, qa_scope(), nullptr,
                                                       "output", "output-1"));
  // This grant also lists broadcast.output.read, yet the check below answers with purpose output,
  // so the choice follows the permission and not whichever grant happens to contain it. The list
  // replaces the default one, which is why broadcast.tables.select is forbidden.
  guard.control().accept(
      grant(center_, "center",
            {{"permissions", Value::array({"broadcast.view", "broadcast.output.read"})}}));
  guard.output().accept(grant(output_device, "output"));
  const std::string forbidden = "403 FORBIDDEN Esta cuenta no tiene ese permiso";
  EXPECT_EQ(guard.check("broadcast.output.read").at("purpose"), "output");
  EXPECT_EQ(guard.check("broadcast.view").at("purpose"), "center");
  EXPECT_EQ(fault_of([&] { guard.check("broadcast.tables.select"); }), forbidden);

  // The output grant never answers another permission.
  CenterAccess output_only(std::make_unique<AuthorityAccess>(*center_.client, qa_scope()),
                           std::make_unique<AuthorityAccess>(*output_device.client, qa_scope(),
                                                             nullptr, "output", "output-1"));
  output_only.output().accept(
      grant(output_device, "output",
            {{"permissions", Value::array({"broadcast.output.read", "broadcast.view"})}}));
  // The output grant does list broadcast.view, but the control access is the one asked, and as it
  // holds no grant the setup message comes back.
  EXPECT_EQ(fault_of([&] { output_only.check("broadcast.view"); }),
            "403 CENTRAL_SETUP_REQUIRED Conecta la cuenta y autoriza las mesas del Centro QA");

  const Value record = guard.public_record();
  std::vector<std::string> names;
  for (const auto& [name, value] : record.items()) names.push_back(name);
  // Compares the order as well as the names: the members of a single access come first and the two
  // about the output are appended.
  EXPECT_EQ(names, (std::vector<std::string>{"mode", "connected", "connection", "scope", "expires",
                                             "tableVerificationImplemented", "commercialReady",
                                             "outputConnected", "outputExpires"}));
  EXPECT_TRUE(record.at("outputConnected"));

  // Both grants are still held, so LOGIN_REQUIRED shows that the login is tested before either
  // access is asked.
  guard.set_enabled(false);
  for (const char* permission : {"broadcast.view", "broadcast.output.read"}) {
    EXPECT_EQ(fault_of([&] { guard.check(permission); }),
              "403 LOGIN_REQUIRED Inicia sesión en el Centro QA");
  }
  // Empties the request log, so the zero below does not count what the grants above sent.
  standin_.control("/clear");
  guard.poll();
  EXPECT_EQ(standin_.requests().size(), 0u);
  // Has to reach both accesses, so each clock is tested separately.
  guard.invalidate();
  EXPECT_FALSE(guard.control().clock()->ready());
  EXPECT_FALSE(guard.output().clock()->ready());
  EXPECT_FALSE(guard.public_record().at("connected"));
}

}  // namespace
}  // namespace zivora::accounts
