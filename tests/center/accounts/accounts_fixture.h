#pragma once
// The stand-in central authority with devices registered on it, and the
// grants and table bindings it signs for the tests of the Center's accesses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/clock.h"
#include "services/center/center_accounts/center_authority.h"
#include "support/central/standin_process.h"

namespace zivora::accounts {

json::Value qa_scope();
// "<status> <code> <message>" of the Fault `call` raises, "accepted" when it
// returns, else the other error's text.
std::string fault_of(const std::function<void()>& call);

// Wall and monotonic sources that a test moves forward together, so that the
// trusted clock's drift test still holds.
class ManualTime {
 public:
  double wall() const;
  double mono() const;
  void advance(double seconds) { skew_ += seconds; }
  std::shared_ptr<contract::Clock> clock();

 private:
  double skew_ = 0;
};

class AccountsTest : public ::testing::Test {
 protected:
  struct Device {
    std::string id;
    std::shared_ptr<contract::Key> key;
    std::unique_ptr<authority::CentralClient> client;
  };

  AccountsTest();

  // A device registered at the stand-in with `record`'s extra members.
  Device device(const std::string& id, json::Value record = json::Value::object());
  // A grant of `purpose` for `holder`, listed as active in the security
  // state unless `changes` says otherwise.
  json::Value grant(const Device& holder, const std::string& purpose,
                    json::Value changes = json::Value::object(), bool active = true);
  // A signed binding of table "qa-mesa-1" and the Center's stored fields
  // for it; the snapshot lists it at revision 3.
  json::Value binding(json::Value changes = json::Value::object());
  TableBinding table_fields(const json::Value& document) const;
  json::Value table_reference(std::int64_t revision = 3) const;
  // The registration body of table "qa-mesa-2" on device "table-device-2".
  json::Value registration() const;
  // Registers a table binding as the Center does: `prover` signs the table's
  // proof over `body` and the Center's origin, `center` adds the owner's
  // headers and sends it. The authority's answer.
  json::Value register_binding(authority::CentralClient& center, const json::Value& body,
                               const authority::OwnerSession& owner, const contract::Key& prover);
  // Sets members of the stand-in's state under a new snapshot revision.
  void set_state(json::Value changes);
  std::size_t count_requests(const std::string& ending) const;

  testing::CentralStandIn standin_;
  std::shared_ptr<contract::Key> table_key_ = std::make_shared<contract::Key>("table-key");
  std::string table_pin_ = std::string(64, 'c');

 private:
  json::Value active_ = json::Value::array();
  json::Value binding_revisions_ =
      json::Value::array({{{"binding_id", "binding-1"}, {"revision", 3}}});
  int snapshot_revision_ = 1;
  int grants_ = 0;
};

}  // namespace zivora::accounts
