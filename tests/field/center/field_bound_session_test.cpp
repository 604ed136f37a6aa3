// The field Center's bound session against the central stand-in and a real
// table of the field flavour, both bound under the owner "uno@…" and its one
// table: the Center's completion and the update or replacement of its
// grants, and the renewal of the table's central binding when the table is
// enrolled again. Each test runs the stand-in (on the flavour's fixed
// ports) and a table of its own, and builds a Center on the Center's bound
// profile, signed in with a token the stand-in accepts on "/qa/…".
#include "services/center/field_center/field_bound_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/center_profile/center_profile.h"
#include "base/program/program_paths.h"
#include "center/service/center_fixture.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/random.h"
#include "common/sqlite.h"
#include "contract/center_link/center_error.h"
#include "contract/field_owner/demo_owner_session.h"
#include "contract/field_owner/field_binding.h"
#include "contract/identity/installation_identity.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema_check.h"
#include "e2e/table_process.h"
#include "platform/key_store.h"
#include "platform/sealer.h"
#include "services/center/center_accounts/center_operator.h"
#include "services/center/center_service/center.h"
#include "support/central/standin_process.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using center::Center;
using field_center::FieldBoundSession;
using json::Value;

constexpr const char* kOwner = "uno@campo.korvane.test";
constexpr const char* kPassword = "clave-de-campo-1";
constexpr const char* kRenewRoute = "/qa-native/v2/table-bindings/renew";
constexpr const char* kUpdateRoute = "/qa-native/v2/grants/update-tables";
constexpr const char* kReplaceRoute = "/qa-native/v2/grants/replace-revoked";
// An address no table answers: a call that reached it would fail.
constexpr const char* kNowhere = "10.255.255.1:9";
constexpr const char* kNoSuccessor = "La renovación no corresponde al mismo equipo de la mesa";

// The contract schema of the source tree, as a development run reads it.
const bool settled = (program::settle_program("", false), true);

// A security-state revision above every one the stand-in reached: a changed
// list under an old revision would be refused by the clients that saw it.
std::int64_t next_snapshot() {
  static std::int64_t revision = 1000;
  return revision += 1000;
}

// The status and message of a refusal, {0, ""} when the call passed.
template <class Call>
std::pair<int, std::string> refusal(Call&& call) {
  try {
    call();
  } catch (const contract::Fault& fault) {
    return {fault.status(), fault.message()};
  } catch (const center_link::CenterError& error) {
    return {error.status, error.message};
  } catch (const std::exception& error) {
    return {-1, error.what()};
  }
  return {0, ""};
}

// The stand-in with its account platform on the flavour's ports, a real
// table of the field flavour bound to the owner's table, and the bound
// profile of a Center enrolled under the same owner.
class Deployment {
 public:
  Deployment() {
    bind_table();
    bind_center();
  }

  // A pairing code of the table that allows a central mapping.
  std::string code() const {
    const Reply issued =
        table.admin("POST", "/api/v1/desktop/obs-codes",
                    {{"hours", 1}, {"centerRecording", true}, {"centralMapping", true}});
    EXPECT_EQ(issued.status, 200) << issued.body;
    return issued.json().at("code").get<std::string>();
  }

  CentralStandIn stand{ZIVORA_TEST_CENTRAL_PORT,
                       CentralStandIn::Platform{ZIVORA_TEST_PLATFORM_PORT}};
  TempDir home;
  // The table keeps its device key in this home.
  ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "share").string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  std::uint16_t tls_port = unused_port();
  TableProcess table{Value{{"transmissionTlsPort", tls_port}, {"desktopMode", true}},
                     ZIVORA_FIELD_PROGRAM};
  Value machine_keys;  // the table's installation id to its machine key id
  Value bound;         // the Center's bound profile
  Value table_id;      // the owner's one table

 private:
  // The owner binds the table to the one table of the one business; its
  // Center link starts with the binding, after a restart.
  void bind_table() {
    const Value login = {{"wireVersion", 2}, {"email", kOwner}, {"password", kPassword}};
    Reply answer = table.admin("POST", "/api/v1/desktop/field-owner/login", login);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Value choice = answer.json();
    ASSERT_EQ(choice.at("tableChoices").size(), 1u) << choice.dump();
    answer = table.admin("POST", "/api/v1/desktop/field-owner/login",
                         {{"wireVersion", 2},
                          {"email", kOwner},
                          {"pilotId", choice.at("businessChoices")[0].at("id")},
                          {"tableId", choice.at("tableChoices")[0].at("id")},
                          {"protection", "windows"},
                          {"acceptWindows", true}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    table.service().stop_with(SIGTERM, std::chrono::seconds(10));
    for (const int pid : processes_naming(table.folder().string() + "/")) ::kill(pid, SIGKILL);
    table.start();
    ASSERT_EQ(table.table("GET", "/api/v1/obs-local/tls-info").status, 200);

    // The authority's mapping challenge names the table's machine key. The
    // table allows ten pairings in ten minutes: it is read from the table's
    // identity rather than asked of the table.
    const identity::InstallationIdentity installation(table.data());
    machine_keys = {
        {installation.installation_id(), installation.identity().describe().at("keyId")}};
  }

  // The Center's own binding for every table of the same business.
  void bind_center() {
    const fs::path folder = home.path() / "center-owner";
    const fs::path keys = home.path() / "center-keys";
    write_file(home.path() / "machine-id", "00112233445566778899aabbccddeeff\n");
    const platform::Sealer sealer(keys / "seal", home.path() / "machine-id");
    field_owner::FieldBinding binding(
        folder, center_profile::PROFILE(), uuid4(), folder,
        field_owner::FieldBinding::Options{[keys, sealer] {
                                             return std::make_unique<platform::DeviceKeyStore>(
                                                 keys / "store", sealer);
                                           },
                                           [sealer](std::string_view value, bool decode) {
                                             return identity::protect(sealer, value, decode);
                                           },
                                           {}});
    const_cast<identity::WindowsIdentity&>(binding.identity()).create("windows");
    field_owner::DemoOwnerSession owner(center_profile::PROFILE());
    const Value actor = owner.login(kOwner, kPassword);
    const std::string pilot = owner.owner_context().at(0).at("pilotId").get<std::string>();
    owner.authorize_field(pilot, binding.installation_id(),
                          binding.identity().describe().at("keyId").get<std::string>());
    const Value device = owner.device_request(pilot, binding.installation_id(), binding.identity(),
                                              std::nullopt, "center");
    const Value document =
        owner._post("field", "bootstrap", device, {"", "", owner.field()->at("token")}).body;
    binding.accept(document, device, actor.at("id").get<std::string>());
    bound = binding.bound_profile();
    table_id = bound.at("tableIds").at(0);
  }
};

class FieldBoundSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A table of its own for each test: a table allows ten pairings in ten
    // minutes.
    deployment_ = std::make_unique<Deployment>();
    ASSERT_FALSE(HasFatalFailure());
    // The account the stand-in signs in on "/qa/…" is the owner's, with the
    // business and tables of the Center's binding.
    stand().control("/state", {{"account_email", kOwner},
                               {"account_scope", bound().at("scope")},
                               {"account_owner", bound().at("ownerId")},
                               {"account_tables", bound().at("tableIds")},
                               {"machine_keys", deployment_->machine_keys}});
    center_ = std::make_unique<Center>(folder_.path() / "centro", sealer_.protector());
    sign_in(bound());
  }

  // A session on `profile`, signed in with the owner's account.
  void sign_in(const Value& profile) {
    session_.reset();
    session_ = std::make_unique<FieldBoundSession>(*center_, profile, lock_);
    const Value login = session_->client().request("POST", "/qa/login",
                                                   Value{{"email", kOwner}, {"password", "-"}});
    session_->open_login(
        {login.at("token").get<std::string>(), login.at("csrf").get<std::string>()},
        Value::object());
  }

  void TearDown() override {
    session_.reset();
    center_.reset();
    deployment_.reset();
  }

  CentralStandIn& stand() const { return deployment_->stand; }
  const Value& bound() const { return deployment_->bound; }

  Value enrolment(const std::string& address, const Value& code) const {
    return {{"tableId", deployment_->table_id},
            {"name", "Mesa 1"},
            {"address", address},
            {"code", code}};
  }
  Value enrol() {
    return session_->enroll(enrolment(deployment_->table.base(), deployment_->code()));
  }

  // The Center's one table row.
  Value row() const {
    const Value sources = center_->document().at("sources");
    return sources.size() == 1 ? sources[0] : Value();
  }
  Value pending(const std::string& key) const {
    return session_->state().value("pending", Value::object()).value(key, Value());
  }
  std::string renewal_key() const { return "demo-binding-" + row().at("id").get<std::string>(); }

  // The bodies the stand-in received on a route since the last clear.
  std::vector<Value> sent_to(const std::string& route) const {
    std::vector<Value> bodies;
    for (const Value& request : stand().requests()) {
      const std::string target = request.at("target").get<std::string>();
      if (target.size() >= route.size() &&
          target.compare(target.size() - route.size(), route.size(), route) == 0)
        bodies.push_back(Value::parse(request.at("body").get<std::string>()));
    }
    return bodies;
  }

  std::unique_ptr<Deployment> deployment_;
  TempDir folder_;
  TestSealer sealer_;
  zivora::platform::Mutex lock_;
  std::unique_ptr<Center> center_;
  std::unique_ptr<FieldBoundSession> session_;
};

TEST_F(FieldBoundSessionTest, TheCenterCompletesAndRenewsTheBindingOfATableEnrolledAgain) {
  enrol();
  Value view = session_->complete();
  EXPECT_TRUE(view.at("connected")) << view.dump();
  EXPECT_TRUE(view.at("outputConnected")) << view.dump();

  const Value first = row();
  const Value first_binding = first.at("centralBinding").at("payload");
  stand().control("/clear");
  // The authority answers the same binding at the same revision: no
  // successor, and the renewal stays pending. Spaces typed between the
  // digits of the code are not sent.
  stand().control("/state", {{"renewal", {{"revision_step", 0}}}});
  std::string code = deployment_->code();
  code.insert(2, " ");
  EXPECT_EQ(refusal([&] { session_->enroll(enrolment(deployment_->table.base(), code)); }),
            std::make_pair(403, std::string(kNoSuccessor)));
  EXPECT_EQ(row(), first);
  const Value saved = pending(renewal_key());
  ASSERT_TRUE(saved.is_object());

  // Whatever address and code come next, the saved request goes out again
  // as it is, and the table is not asked again.
  stand().control("/state", {{"renewal", Value::object()}});
  session_->enroll(enrolment(kNowhere, "otro código"));
  const std::vector<Value> sent = sent_to(kRenewRoute);
  ASSERT_EQ(sent.size(), 2u);
  for (const Value& body : sent) EXPECT_TRUE(contract::json_equal(body, saved.at("request")));
  EXPECT_EQ(sent_to("/qa/mappings/challenge").size(), 1u);
  EXPECT_EQ(sent[0].at("binding_id"), first_binding.at("binding_id"));
  EXPECT_EQ(sent[0].at("expected_revision"), first_binding.at("revision"));
  EXPECT_TRUE(sent[0].at("mapping_revision").is_number_integer());
  EXPECT_TRUE(contract::json_equal(sent[0].at("scope"), bound().at("scope")));

  const Value renewed = row();
  const Value binding = renewed.at("centralBinding").at("payload");
  EXPECT_EQ(renewed.at("centralBindingId"), first.at("centralBindingId"));
  EXPECT_EQ(binding.at("binding_id"), first_binding.at("binding_id"));
  EXPECT_EQ(binding.at("revision"), first_binding.at("revision").get<int>() + 1);
  // The row takes the pairing of the call that prepared the renewal.
  EXPECT_EQ(renewed.at("token"), saved.at("token"));
  EXPECT_NE(renewed.at("token"), first.at("token"));
  EXPECT_EQ(renewed.at("address"), first.at("address"));
  EXPECT_EQ(renewed.at("centralTLSPin"), first.at("centralTLSPin"));
  EXPECT_TRUE(pending(renewal_key()).is_null());
  // Its central access must pass a new checkpoint before it is used again.
  EXPECT_FALSE(session_->guard->control().clock()->ready());
}

TEST_F(FieldBoundSessionTest, ARenewalUnderANewIdMustNameTheBindingItReplaces) {
  enrol();
  session_->complete();
  const Value before = row();
  stand().control("/clear");
  // Each answer to the one saved request: under a new id without naming
  // the binding it replaces, for another TLS key, for another device.
  const std::vector<Value> forgeries = {
      {{"new_id", true}, {"replaces", false}},
      {{"new_id", true}, {"changes", {{"tls_spki_sha256", std::string(64, '0')}}}},
      {{"new_id", true}, {"changes", {{"device_id", "mini-otro"}}}},
  };
  Value saved;
  for (const Value& forgery : forgeries) {
    SCOPED_TRACE(forgery.dump());
    stand().control("/state", {{"renewal", forgery}});
    EXPECT_EQ(refusal([&] {
                if (saved.is_null())
                  enrol();
                else
                  session_->enroll(enrolment(kNowhere, "0"));
              }),
              std::make_pair(403, std::string(kNoSuccessor)));
    EXPECT_EQ(row(), before);
    if (saved.is_null()) saved = pending(renewal_key());
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(pending(renewal_key()), saved);
  }

  stand().control("/state", {{"renewal", Value::object()}});
  session_->enroll(enrolment(kNowhere, "0"));
  const Value replaced = row();
  EXPECT_NE(replaced.at("centralBindingId"), before.at("centralBindingId"));
  EXPECT_EQ(replaced.at("centralBinding").at("payload").at("replaced_binding_id"),
            before.at("centralBindingId"));
  const std::vector<Value> sent = sent_to(kRenewRoute);
  ASSERT_EQ(sent.size(), forgeries.size() + 1);
  for (const Value& body : sent) EXPECT_TRUE(contract::json_equal(body, saved.at("request")));
  EXPECT_TRUE(pending(renewal_key()).is_null());
}

TEST_F(FieldBoundSessionTest, ALostRenewalAnswerIsResentWithTheSameOperation) {
  enrol();
  session_->complete();
  const Value before = row();
  stand().control("/clear");
  stand().control("/state", {{"lose", Value::array({kRenewRoute})}});
  EXPECT_NE(refusal([&] { enrol(); }).first, 0);
  EXPECT_EQ(row(), before);
  const Value saved = pending(renewal_key());
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(sent_to(kRenewRoute).size(), 1u);

  stand().control("/clear");
  session_->enroll(enrolment(kNowhere, "9999"));
  const std::vector<Value> sent = sent_to(kRenewRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("operation_id"), saved.at("request").at("operation_id"));
  EXPECT_TRUE(sent_to("/qa/mappings/challenge").empty());
  // The renewal took effect once, and the row takes the pairing of the
  // call that prepared it.
  const Value after = row();
  EXPECT_EQ(after.at("centralBinding").at("payload").at("revision"),
            before.at("centralBinding").at("payload").at("revision").get<int>() + 1);
  EXPECT_EQ(after.at("token"), saved.at("token"));
  EXPECT_TRUE(pending(renewal_key()).is_null());
}

TEST_F(FieldBoundSessionTest, ATableReportingAnotherDeviceIsRefusedBeforeAnythingIsStored) {
  enrol();
  const Value real = deployment_->table.table("GET", "/api/v1/obs-local/tls-info").json();
  // A certificate of another server.
  const std::string other = read_file(CentralStandIn::fixtures() / "stranger.pem");
  const std::string https_port = std::to_string(deployment_->tls_port);

  // A table on the typed address that reports what each case says.
  std::mutex reported_lock;
  Value reported;
  http::Server forged(http::ServerOptions{}, [&](http::Request& request, http::Response& response) {
    std::lock_guard guard(reported_lock);
    response.send(200, {{"Content-Type", "application/json"}}, reported.dump());
  });
  forged.start();
  const std::string address = "127.0.0.1:" + std::to_string(forged.port());

  constexpr const char* kOtherDevice = "El código debe pertenecer al mismo equipo autorizado";
  const struct {
    Value changes;
    int status;
    std::string message;
  } cases[] = {
      {{{"certificate", other}}, 403, kOtherDevice},
      {{{"deviceId", "mini-otro"}}, 403, kOtherDevice},
      {{{"address", "https://127.0.0.2:" + https_port}}, 403, kOtherDevice},
      {{{"address", "http://127.0.0.1:" + https_port}}, 403, "El vínculo central exige HTTPS"},
  };
  const Value before = row();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.changes.dump());
    {
      std::lock_guard guard(reported_lock);
      reported = real;
      reported.update(each.changes);
    }
    stand().control("/clear");
    EXPECT_EQ(refusal([&] { session_->enroll(enrolment(address, "1234")); }),
              std::make_pair(each.status, each.message));
    EXPECT_EQ(row(), before);
    EXPECT_TRUE(pending(renewal_key()).is_null());
    EXPECT_TRUE(sent_to("/qa/mappings/challenge").empty());
  }
  forged.stop();

  // The row was recorded for another table server: refused before pairing.
  center_->edit([&](Value& data) { data["sources"][0]["serverId"] = "otro-servidor"; });
  EXPECT_EQ(refusal([&] { session_->enroll(enrolment(deployment_->table.base(), "1234")); }),
            std::make_pair(403, std::string("La instalación local cambió")));
  EXPECT_TRUE(pending(renewal_key()).is_null());
  center_->edit([&](Value& data) { data["sources"][0]["serverId"] = before.at("serverId"); });

  // A pending renewal of another table's or another business's binding is
  // refused at every call and stays.
  Value other_scope = bound().at("scope");
  other_scope["center_id"] = uuid4();
  const std::vector<Value> foreign = {{{"table_id", uuid4()}}, {{"scope", other_scope}}};
  for (const Value& change : foreign) {
    SCOPED_TRACE(change.dump());
    Value payload = before.at("centralBinding").at("payload");
    payload.update(change);
    const Value entry = {{"request", {{"operation_id", uuid4()}}},
                         {"oldBinding", stand().sign(payload)},
                         {"transport", Value::object()},
                         {"token", ""},
                         {"expires", 0}};
    session_->update_state([&](Value& state) { state["pending"][renewal_key()] = entry; });
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(refusal([&] { session_->enroll(enrolment(kNowhere, "0")); }),
                std::make_pair(403, std::string("La renovación pendiente pertenece a otra mesa")));
    }
    EXPECT_EQ(pending(renewal_key()), entry);
    EXPECT_EQ(row(), before);
  }
  EXPECT_TRUE(sent_to(kRenewRoute).empty());
}

TEST_F(FieldBoundSessionTest, CompletionWaitsForTheBoundTablesAndTheOwnersCurrentAccount) {
  EXPECT_EQ(refusal([&] { session_->complete(); }),
            std::make_pair(409, std::string("Vincula las mesas vigentes antes de actualizar los "
                                            "permisos")));
  const std::string kChanged =
      "Actualiza la conexión de la cuenta para consultar las mesas vigentes";
  Value other_scope = bound().at("scope");
  other_scope["center_id"] = uuid4();
  const std::vector<Value> changes = {
      {{"account_tables", Value::array({deployment_->table_id, uuid4()})}},
      {{"account_tables", Value::array()}},
      {{"account_owner", uuid4()}},
      {{"account_scope", other_scope}},
  };
  for (const Value& change : changes) {
    SCOPED_TRACE(change.dump());
    stand().control("/state", change);
    EXPECT_EQ(refusal([&] { session_->complete(); }), std::make_pair(409, kChanged));
    stand().control("/state", {{"account_tables", bound().at("tableIds")},
                               {"account_owner", bound().at("ownerId")},
                               {"account_scope", bound().at("scope")}});
  }
  EXPECT_TRUE(sent_to("/centers/register").empty());

  // With the first wire version only the base completion runs: no account
  // context is asked for.
  Value first_version = bound();
  first_version.erase("demoWireVersion");
  sign_in(first_version);
  stand().control("/clear");
  EXPECT_EQ(refusal([&] { session_->complete(); }),
            std::make_pair(409, std::string("Vincula las dos mesas QA antes de habilitar la "
                                            "transmisión central")));
  EXPECT_TRUE(sent_to("/qa/context").empty());
}

TEST_F(FieldBoundSessionTest, AGrantIsReplacedOnlyOnceTheAuthorityRevokedIt) {
  enrol();
  session_->complete();
  const Value control = session_->state().at("controlGrant");
  const Value output = session_->state().at("outputGrant");
  const Value old = control.at("payload");
  const std::string key = "demo-tables-controlGrant";

  // The Center's device is revoked, not the grant: an update answered
  // "GRANT_REVOKED" or "SCOPE_MISMATCH" may not turn into a replacement, and
  // the request stays pending on the update route.
  stand().control(
      "/state", {{"tombstones", Value::array({{{"target_id", old.at("subject").at("device_id")}}})},
                 {"snapshot_revision", next_snapshot()}});
  Value update;
  for (const char* code : {"GRANT_REVOKED", "SCOPE_MISMATCH"}) {
    SCOPED_TRACE(code);
    stand().control("/state", {{"grant_refusal", code}});
    EXPECT_EQ(refusal([&] { session_->complete(); }),
              std::make_pair(403, std::string("El permiso anterior requiere revisión del "
                                              "propietario")));
    if (update.is_null()) update = pending(key);
    ASSERT_TRUE(update.is_object());
    EXPECT_EQ(pending(key), update);
    EXPECT_FALSE(session_->state().value("demoGrantTargets", Value::object()).contains(key));
    EXPECT_EQ(session_->state().at("controlGrant"), control);
  }
  EXPECT_EQ(update.at("grant_id"), old.at("grant_id"));
  EXPECT_EQ(update.at("expected_revision"), old.at("revision"));
  EXPECT_EQ(update.at("table_ids"), bound().at("tableIds"));

  // Once the grant itself is revoked, the same request is sent again and
  // becomes a replacement; a replacement that is not the revoked grant's
  // successor is refused and stays pending as a replacement.
  stand().control("/state", {{"tombstones", Value::array({{{"target_id", old.at("grant_id")}}})},
                             {"grant_refusal", ""},
                             {"snapshot_revision", next_snapshot()}});
  stand().control("/clear");
  const std::vector<Value> forgeries = {
      {{"revoked_revision", true}},
      {{"revoked_revision", 2.5}},
      {{"revoked_revision", "2"}},
      {{"revoked_revision", nullptr}},
      {{"revoked_revision", old.at("revision")}},
      {{"replaced_grant_id", "grant-otro"}},
  };
  std::string replacement_operation;
  for (const Value& forgery : forgeries) {
    SCOPED_TRACE(forgery.dump());
    stand().control("/state", {{"replacement_changes", forgery}});
    EXPECT_EQ(refusal([&] { session_->complete(); }),
              std::make_pair(403, std::string("La actualización de permisos no corresponde a "
                                              "este Centro")));
    const Value replacement = pending(key);
    EXPECT_EQ(session_->state().at("demoGrantTargets").value(key, ""), kReplaceRoute);
    EXPECT_NE(replacement.at("operation_id"), update.at("operation_id"));
    EXPECT_EQ(replacement.at("issued_at"), update.at("issued_at"));
    if (replacement_operation.empty())
      replacement_operation = replacement.at("operation_id").get<std::string>();
    EXPECT_EQ(replacement.at("operation_id"), replacement_operation);
    EXPECT_EQ(session_->state().at("controlGrant"), control);
  }
  const std::vector<Value> updates = sent_to(kUpdateRoute);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(contract::json_equal(updates[0], update));

  stand().control("/state", {{"replacement_changes", Value::object()}});
  const Value view = session_->complete();
  EXPECT_TRUE(view.at("connected")) << view.dump();
  EXPECT_TRUE(view.at("outputConnected")) << view.dump();
  const Value successor = session_->state().at("controlGrant").at("payload");
  EXPECT_NE(successor.at("grant_id"), old.at("grant_id"));
  EXPECT_TRUE(contract::json_equal(successor.at("subject"), old.at("subject")));
  EXPECT_TRUE(contract::json_equal(successor.at("permissions"), old.at("permissions")));
  EXPECT_EQ(session_->state().at("outputGrant"), output);
  EXPECT_TRUE(pending(key).is_null());
  EXPECT_FALSE(session_->state().at("demoGrantTargets").contains(key));
  EXPECT_EQ(sent_to(kUpdateRoute).size(), 1u);
}

TEST_F(FieldBoundSessionTest, AnUpdatedGrantMustBeTheStoredGrantsSuccessor) {
  enrol();
  session_->complete();
  const Value old = session_->state().at("controlGrant").at("payload");
  const std::string key = "demo-tables-controlGrant";
  // The device is revoked for a moment: the access refuses the stored
  // grant, which is then updated.
  stand().control(
      "/state", {{"tombstones", Value::array({{{"target_id", old.at("subject").at("device_id")}}})},
                 {"snapshot_revision", next_snapshot()}});
  const std::vector<Value> forgeries = {
      {{"revision", old.at("revision")}},
      {{"grant_id", "grant-otro"}},
      {{"permissions", Value::array({"broadcast.view"})}},
      {{"table_bindings", Value::array()}},
  };
  Value update;
  for (const Value& forgery : forgeries) {
    SCOPED_TRACE(forgery.dump());
    stand().control("/state", {{"grant_changes", forgery}});
    EXPECT_EQ(refusal([&] { session_->complete(); }),
              std::make_pair(403, std::string("La actualización de permisos no corresponde a "
                                              "este Centro")));
    if (update.is_null()) update = pending(key);
    EXPECT_EQ(pending(key), update);
    EXPECT_EQ(session_->state().at("controlGrant").at("payload"), old);
  }

  stand().control("/state", {{"grant_changes", Value::object()},
                             {"tombstones", Value::array()},
                             {"snapshot_revision", next_snapshot()}});
  stand().control("/clear");
  const Value view = session_->complete();
  EXPECT_TRUE(view.at("connected")) << view.dump();
  const Value updated = session_->state().at("controlGrant").at("payload");
  EXPECT_EQ(updated.at("grant_id"), old.at("grant_id"));
  EXPECT_EQ(updated.at("revision"), old.at("revision").get<int>() + 1);
  const std::vector<Value> sent = sent_to(kUpdateRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(contract::json_equal(sent[0], update));
  EXPECT_TRUE(sent_to(kReplaceRoute).empty());
  EXPECT_TRUE(pending(key).is_null());
}

TEST_F(FieldBoundSessionTest, TheOperatorsReplacedGrantMovesIntoItsProfileOnlyForItsUser) {
  constexpr const char* kLocalPassword = "clave-local-de-prueba";
  enrol();
  session_->complete();
  accounts::CenterOperator& local = *session_->operator_;
  local.provision({{"new_password", kLocalPassword}});
  const std::string token = local.login(Value(kLocalPassword)).first;
  ASSERT_TRUE(local.status(token).at("authenticated"));
  const Value control = session_->state().at("controlGrant");
  const Value first = session_->state().at("operatorGrant").at("payload");
  const std::string key = "demo-tables-operatorGrant";

  stand().control("/state", {{"tombstones", Value::array({{{"target_id", first.at("grant_id")}}})},
                             {"snapshot_revision", next_snapshot()}});
  Value view = session_->complete();
  EXPECT_TRUE(view.at("connected")) << view.dump();
  const Value second = session_->state().at("operatorGrant").at("payload");
  EXPECT_NE(second.at("grant_id"), first.at("grant_id"));
  EXPECT_TRUE(contract::json_equal(second.at("subject"), first.at("subject")));
  EXPECT_EQ(local.profile()->grant_id, second.at("grant_id"));
  // Its open sessions end; the Center's own grants are untouched.
  EXPECT_FALSE(local.status(token).at("authenticated"));
  EXPECT_EQ(session_->state().at("controlGrant"), control);
  EXPECT_TRUE(pending(key).is_null());

  // A profile row of another user keeps its grant id; the operator is
  // invalidated all the same.
  const std::string again = local.login(Value(kLocalPassword)).first;
  ASSERT_TRUE(local.status(again).at("authenticated"));
  local.db([](sqlite::Connection& connection) {
    connection.execute("UPDATE operator_profile SET user_id=?", std::string("otro-usuario"));
  });
  stand().control("/state", {{"tombstones", Value::array({{{"target_id", first.at("grant_id")}},
                                                          {{"target_id", second.at("grant_id")}}})},
                             {"snapshot_revision", next_snapshot()}});
  view = session_->complete();
  EXPECT_TRUE(view.at("connected")) << view.dump();
  const Value third = session_->state().at("operatorGrant").at("payload");
  EXPECT_NE(third.at("grant_id"), second.at("grant_id"));
  EXPECT_EQ(local.profile()->grant_id, second.at("grant_id"));
  EXPECT_EQ(local.profile()->user_id, "otro-usuario");
  EXPECT_FALSE(local.status(again).at("authenticated"));
}

}  // namespace
}  // namespace zivora::testing
