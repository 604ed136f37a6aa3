// The stand-in authority's account routes as the Center meets them: the QA
// login and context, and a table's binding registered with the table's own
// proof and the owner's headers, then honoured by the Center's access.
#include <gtest/gtest.h>

#include "center/accounts/accounts_fixture.h"
#include "common/clock.h"
#include "contract/transmission_contract/clock.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/schema_check.h"

namespace zivora::accounts {
namespace {

using json::Value;

class StandInRoutesTest : public AccountsTest {
 protected:
  authority::OwnerSession login() {
    const Value answer = center_.client->request(
        "POST", "/qa/login", Value{{"email", "Dueno@QA.korvane.test"}, {"password", "cualquiera"}});
    return {answer.at("token").get<std::string>(), answer.at("csrf").get<std::string>()};
  }

  Device center_ = device("center-host");
};

TEST_F(StandInRoutesTest, LoginAndContextFollowTheBearerToken) {
  EXPECT_EQ(fault_of([&] {
              center_.client->request("POST", "/qa/login",
                                      Value{{"email", "otro@qa.korvane.test"}, {"password", "x"}});
            }),
            "401 UNAUTHENTICATED Credenciales inválidas");
  const authority::OwnerSession owner = login();
  EXPECT_EQ(owner.token.size(), 43u);
  const Value context = center_.client->request("POST", "/qa/context", Value::object(),
                                                {{"Authorization", "Bearer " + owner.token}});
  EXPECT_TRUE(contract::json_equal(context.at("scope"), qa_scope()));
  EXPECT_EQ(fault_of([&] { center_.client->request("POST", "/qa/context", Value::object()); }),
            "401 UNAUTHENTICATED Sesión de cuenta requerida");

  Value other = qa_scope();
  other["center_id"] = "otro-centro";
  set_state({{"account_scope", other}});
  EXPECT_EQ(center_.client
                ->request("POST", "/qa/context", Value::object(),
                          {{"Authorization", "Bearer " + owner.token}})
                .at("scope")
                .at("center_id"),
            "otro-centro");
}

TEST_F(StandInRoutesTest, ABindingNeedsTheTablesProofAndTheOwnersSession) {
  const authority::OwnerSession owner = login();
  EXPECT_EQ(
      fault_of([&] {
        // The csrf and the table's proof are right, so the unknown session token alone causes the
        // refusal.
        register_binding(*center_.client, registration(), {"no-session", owner.csrf}, *table_key_);
      }),
      "401 UNAUTHENTICATED Sesión de propietario requerida");
  // Another key under the same name: here the owner's session passes and the table's signature
  // does not.
  const contract::Key stranger("table-key");
  EXPECT_EQ(fault_of([&] { register_binding(*center_.client, registration(), owner, stranger); }),
            "401 UNAUTHENTICATED Signature rejected");

  // The Center's control grant names the table at the binding's first
  // revision; the binding the authority signs then passes the Center's check.
  Value reference = {{"table_id", "qa-mesa-2"},
                     {"installation_id", "install-2"},
                     {"device_id", "table-device-2"},
                     {"binding_revision", 1}};
  // Made before the binding exists, so it names the table by its ids and a revision, not by a
  // binding id. The reference must agree with the binding signed below, whose revision is 1.
  const Value control_grant =
      grant(center_, "center", {{"table_bindings", Value::array({reference})}});
  const Value binding =
      register_binding(*center_.client, registration(), owner, *table_key_).at("binding");
  // Checks the signature against the authority's key and this type, and returns the payload.
  const Value payload = contract::verify(binding, testing::CentralStandIn::authority_public(),
                                         "zivora.table-binding.v1");
  EXPECT_EQ(payload.at("table_id"), "qa-mesa-2");
  EXPECT_EQ(payload.at("revision"), 1);

  AuthorityAccess access(*center_.client, qa_scope());
  // check works from an accepted grant, so the control grant goes in first.
  access.accept(control_grant);
  const TableBinding table{"qa-mesa-2",      "install-2",
                           "table-device-2", payload.at("binding_id").get<std::string>(),
                           binding,          table_key_->public_record(),
                           table_pin_};
  // Passes because the grant's reference, the signed binding, the device key and the TLS pin
  // describe the same table.
  EXPECT_EQ(fault_of([&] { access.check("broadcast.view", table); }), "accepted");

  // A binding the authority tombstones is listed as such in the next
  // security state.
  standin_.control("/tombstone", {{"table_id", "qa-mesa-2"}});
  // The tombstone reaches the client with its next checkpoint, which refreshes the snapshot in
  // trust().
  center_.client->checkpoint(qa_scope(), std::make_shared<contract::Clock>());
  // Listed by binding id, though the tombstone was asked for by table id.
  EXPECT_EQ(center_.client->trust().security_snapshot->at("tombstones"),
            Value::array({{{"target_id", payload.at("binding_id")}}}));
}

}  // namespace
}  // namespace zivora::accounts
