#include "center/accounts/accounts_fixture.h"

#include "base/program/program_paths.h"
#include "common/clock.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"

namespace zivora::accounts {

namespace {
// The contract schema of the source tree, as a development run reads it.
const bool settled = (program::settle_program("", false), true);
}  // namespace

using json::Value;

Value qa_scope() {
  return {{"business_id", "qa-negocio"}, {"branch_id", "qa-sucursal"}, {"center_id", "qa-centro"}};
}

// Handlers are tried in order, so Fault stands before the general std::exception to keep its
// status and code. Anything thrown that is neither passes through to the test.
std::string fault_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const contract::Fault& fault) {
    return std::to_string(fault.status()) + " " + fault.code() + " " + fault.message();
  } catch (const std::exception& error) {
    return std::string("error ") + error.what();
  }
  return "accepted";
}

double ManualTime::wall() const { return unix_now() + skew_; }
double ManualTime::mono() const { return monotonic_now() + skew_; }

// Both callbacks hold this pointer, so the ManualTime must outlive the clock it made. In return, a
// later advance also moves clocks handed out before it.
std::shared_ptr<contract::Clock> ManualTime::clock() {
  return std::make_shared<contract::Clock>([this] { return wall(); }, [this] { return mono(); });
}

// The counter starts at 1 and set_state raises it before use, so a test begins at snapshot
// revision 2, with no active grant and binding-1 at revision 3.
AccountsTest::AccountsTest() { set_state(Value::object()); }

AccountsTest::Device AccountsTest::device(const std::string& id, Value record) {
  Device made{id, std::make_shared<contract::Key>("key-" + id), nullptr};
  // Set after the caller's members, so a scope given in the record is replaced.
  record["scope"] = qa_scope();
  standin_.register_device(id, *made.key, record);
  made.client = std::make_unique<authority::CentralClient>(
      standin_.origin(), testing::CentralStandIn::ca_file(), testing::CentralStandIn::pin(),
      testing::CentralStandIn::authority_public(), id, made.key);
  return made;
}

// By default the grant is valid from ten seconds ago until ten minutes ahead. The number in its id
// counts over all purposes: an output grant made after one center grant is grant-output-2. With
// active false the document is signed all the same, but the authority's state does not list it.
Value AccountsTest::grant(const Device& holder, const std::string& purpose, Value changes,
                          bool active) {
  const double now = unix_now();
  const std::string grant_id = "grant-" + purpose + "-" + std::to_string(++grants_);
  const char* principal = purpose == "center"   ? "center_agent"
                          : purpose == "output" ? "output_agent"
                                                : "operator";
  Value payload = {{"kind", "zivora.central-access.v1"},
                   {"grant_id", grant_id},
                   {"revision", 1},
                   {"scope", qa_scope()},
                   {"issued_at", std::int64_t(now) - 10},
                   {"not_before", std::int64_t(now) - 10},
                   {"expires_at", std::int64_t(now) + 600},
                   {"security_epoch", 1},
                   {"center_epoch", 1},
                   {"subject",
                    {{"principal_type", principal},
                     {"user_id", purpose == "operator" ? Value("user-1") : Value()},
                     {"device_id", holder.id},
                     {"key", holder.key->public_record()}}},
                   {"purpose", purpose},
                   {"output_id", purpose == "output" ? Value("output-1") : Value()},
                   {"audience", Value::array({"zivora-center:qa-centro"})},
                   {"permissions", Value::array({"broadcast.view", "broadcast.tables.select"})},
                   {"table_bindings", Value::array({table_reference()})},
                   {"delegation",
                    {{"center_key_id", holder.key->kid()}, {"allowed_audiences", Value::array()}}}};
  // Comes before the changes are applied, so a caller's own permissions still win.
  if (purpose == "output") payload["permissions"] = Value::array({"broadcast.output.read"});
  // Replaces whole top-level members without merging: a changed subject has to bring all of its
  // own members along.
  for (const auto& [name, value] : changes.items()) payload[name] = value;
  if (active) {
    // Read from the payload after the changes, so an overridden id or revision is the one listed.
    // The empty set_state then posts the longer list.
    active_.push_back({{"grant_id", payload.at("grant_id")}, {"revision", payload.at("revision")}});
    set_state(Value::object());
  }
  return standin_.sign(payload);
}

Value AccountsTest::table_reference(std::int64_t revision) const {
  return {{"table_id", "qa-mesa-1"},
          {"installation_id", "install-1"},
          {"device_id", "table-device-1"},
          {"binding_revision", revision}};
}

// Leaves the posted state alone: with revision 2 in the changes the document is well signed, yet
// the snapshot still lists revision 3.
Value AccountsTest::binding(Value changes) {
  const double now = unix_now();
  Value payload = {{"kind", "zivora.table-binding.v1"},
                   {"binding_id", "binding-1"},
                   {"revision", 3},
                   {"status", "active"},
                   {"scope", qa_scope()},
                   {"audience", Value::array({"zivora-center:qa-centro"})},
                   {"table_id", "qa-mesa-1"},
                   {"installation_id", "install-1"},
                   {"device_id", "table-device-1"},
                   {"device_key", table_key_->public_record()},
                   {"tls_spki_sha256", table_pin_},
                   {"not_before", std::int64_t(now) - 10},
                   {"expires_at", std::int64_t(now) + 600}};
  for (const auto& [name, value] : changes.items()) payload[name] = value;
  return standin_.sign(payload);
}

// Only the document comes from the caller; the other fields are the fixture's defaults, so a
// document signed with different values disagrees with them.
TableBinding AccountsTest::table_fields(const Value& document) const {
  return {"qa-mesa-1", "install-1", "table-device-1",
          "binding-1", document,    table_key_->public_record(),
          table_pin_};
}

Value AccountsTest::registration() const {
  return {{"operation_id", contract::uid()},
          {"expected_revision", 0},
          {"issued_at", std::int64_t(unix_now())},
          {"scope", qa_scope()},
          {"table_id", "qa-mesa-2"},
          {"installation_id", "install-2"},
          {"device_id", "table-device-2"},
          {"device_key", table_key_->public_record()},
          {"tls_spki_sha256", table_pin_},
          {"mini_challenge_id", "mini-1"}};
}

Value AccountsTest::register_binding(authority::CentralClient& center, const Value& body,
                                     const authority::OwnerSession& owner,
                                     const contract::Key& prover) {
  // The empty deleter leaves the prover's key with the caller. This client is local, so it does
  // not outlive the reference it was given.
  const authority::CentralClient table(
      standin_.origin(), testing::CentralStandIn::ca_file(), testing::CentralStandIn::pin(),
      testing::CentralStandIn::authority_public(), body.at("device_id").get<std::string>(),
      std::shared_ptr<const contract::Key>(&prover, [](const contract::Key*) {}));
  http::Headers headers =
      table.prepare("POST", "/table-bindings", body, nullptr, {{"Origin", standin_.origin()}});
  for (const auto& [name, value] : center.owner_headers(owner)) headers.set(name, value);
  headers.set("Content-Type", "application/json");
  return center.raw("POST", "/table-bindings", body, headers);
}

// The changes go into the posted state only, not into the members. A binding revision set here
// therefore lasts until the next call, including the one inside grant, which posts the fixture's
// own list again.
void AccountsTest::set_state(Value changes) {
  Value state = {{"snapshot_revision", ++snapshot_revision_},
                 {"active_grant_revisions", active_},
                 {"binding_revisions", binding_revisions_}};
  for (const auto& [name, value] : changes.items()) state[name] = value;
  standin_.control("/state", state);
}

std::size_t AccountsTest::count_requests(const std::string& ending) const {
  std::size_t count = 0;
  for (const Value& request : standin_.requests()) {
    const std::string target = request.at("target").get<std::string>();
    // Without a query, find returns npos and substr takes the whole target.
    const std::string path = target.substr(0, target.find('?'));
    // The size test comes first because the unsigned subtraction after it would wrap for a path
    // shorter than the ending.
    if (path.size() >= ending.size() &&
        path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
      ++count;
  }
  return count;
}

}  // namespace zivora::accounts
