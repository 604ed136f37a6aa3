// The field flavour of the installed program run as the service "center"
// with no options, against the central stand-in and its account platform on
// their fixed ports: the pending Center before any owner, the owner's login
// with the choice of a business, the refusals on the way, and what a
// restart keeps; then an owner's Center that enrols the owner's real table,
// completes, renews the table's binding and updates or replaces its grants.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/random.h"
#include "e2e/build_service.h"
#include "e2e/table_process.h"
#include "support/center_control.h"
#include "support/central/standin_process.h"
#include "support/eventually.h"
#include "support/recording_browser.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

// FieldCenter waits for this exact line on start-up, so a change of its wording in the program
// leaves ready() false and stops the tests here at their first assertion.
constexpr const char* kReady = "Centro local listo; no se inició ninguna transmisión pública.";
constexpr const char* kOwner = "dueno@campo.korvane.test";
constexpr const char* kPassword = "clave-de-campo-1";
// The base of two listeners: plain HTTP on this port and HTTPS two above it. With 5000, for
// instance, the secure address would use 5002.
constexpr int kPort = ZIVORA_TEST_CENTER_PORT;
// Unlike kOwner, who must choose among three businesses, this account is logged in at a Center
// without choosing and is offered one table.
constexpr const char* kOneTableOwner = "uno@campo.korvane.test";
constexpr const char* kRenewRoute = "/qa-native/v2/table-bindings/renew";
// An address no table answers: a call that reached it would fail.
constexpr const char* kNowhere = "10.255.255.1:9";

struct Answer {
  int status;
  Value body;
};

// The field Center as the desktop starts it: no options, its folder in a
// temporary LOCALAPPDATA, its keys and seals in the same home, and a
// browser that writes down the address it is given.
class FieldCenter {
 public:
  // Only the path is copied, so the TempDir has to outlive this object. A second FieldCenter on
  // the same home finds what the first one saved, which is how the tests play a restart.
  explicit FieldCenter(const TempDir& home) : home_(home.path()) {
    write_file(home_ / "browser.sh", zivora::testing::recording_browser(home_ / "urls.txt"));
    fs::permissions(home_ / "browser.sh", fs::perms::owner_all);
    // An address left by an earlier run in the same home would satisfy the wait below at once, and
    // token_ would then belong to a Center that is gone.
    fs::remove(home_ / "urls.txt");
    service_ = std::make_unique<Service>(
        ZIVORA_FIELD_PROGRAM, std::vector<std::string>{"--service", "center"},
        platform::EnvOverrides{{"LOCALAPPDATA", (home_ / "local").string()},
                               {"XDG_DATA_HOME", (home_ / "share").string()},
                               {"XDG_CONFIG_HOME", (home_ / "config").string()},
                               {"BROWSER", (home_ / "browser.sh").string()}});
    // The file is polled only after the ready line has come, since the browser may write it a
    // moment later. Until the file exists and holds a line, getline fails and the poll goes on.
    // Without the ready line, url_ and token_ stay empty.
    ready_ = service_->wait_for_line(kReady) && eventually([&] {
               std::ifstream urls(home_ / "urls.txt");
               return static_cast<bool>(std::getline(urls, url_));
             });
    if (ready_) token_ = url_.substr(url_.find('#') + 1);
  }

  bool ready() const { return ready_; }
  std::string log() const { return service_->out() + service_->err(); }
  const std::string& url() const { return url_; }
  // This lies under the LOCALAPPDATA given to the service, so the tests can look at the saved
  // files without asking the Center.
  fs::path data() const { return home_ / "local" / "KorvaneZivoraCenterFieldPilot"; }

  Answer call(const std::string& method, const std::string& path, const Value& body = Value(),
              bool secure = false) {
    http::ClientRequest request =
        center_control_request(method,
                               secure ? "https://127.0.0.1:" + std::to_string(kPort + 2) + path
                                      : "http://127.0.0.1:" + std::to_string(kPort) + path,
                               token_, body);
    // The HTTPS certificate is the Center's own, so the request must be told to accept it. It is
    // read from the data folder at each secure call, which therefore needs a Center that has
    // already started.
    if (secure) request.ca_pem = center_loopback_certificate(data());
    request.timeout = 60s;
    const http::ClientResponse response = http::fetch(request);
    return {response.status, Value::parse(response.body)};
  }
  Value authority() { return call("GET", "/api/manage").body.at("authority"); }
  // The Center's one table row as it keeps it.
  Value row() const {
    // Read from disk and not through the API, so the tests compare what would survive a restart.
    // With no row or with more than one the result is null, which the is_object() check on the
    // first enrolment turns into a failure.
    const Value sources = json::parse_strict(read_file(data() / "center.json")).at("sources");
    return sources.size() == 1 ? sources[0] : Value();
  }
  Answer login(const Value& body) { return call("POST", "/api/authority/login", body); }

  // The answer to the request is not checked. The wait matters, because the next FieldCenter uses
  // the same fixed ports and the same files.
  void quit() {
    call("POST", "/api/quit");
    service_->wait(10s);
  }

 private:
  fs::path home_;
  std::unique_ptr<Service> service_;
  bool ready_ = false;
  std::string url_;
  std::string token_;
};

// The tests compare whole bodies with this, so the null "code" has to be there and an extra field
// would fail.
Value refusal(const std::string& message) { return {{"error", message}, {"code", nullptr}}; }

// Three runs share one home, each in a block of its own so that its Center is gone before the next
// starts. The later runs depend on the binding that the first one leaves behind.
TEST(FieldCenterE2E, TheOwnerEnrolsAPendingCenterUnderOneOfItsBusinesses) {
  const CentralStandIn stand_in(ZIVORA_TEST_CENTRAL_PORT,
                                CentralStandIn::Platform{ZIVORA_TEST_PLATFORM_PORT});
  TempDir home;
  {
    SCOPED_TRACE("pending");
    FieldCenter center(home);
    ASSERT_TRUE(center.ready()) << center.log();
    // The 43 characters are what 32 bytes take in unpadded base64url: 256 bits at 6 bits a
    // character need 43. The pattern also fixes the scheme, the host and the HTTPS port.
    EXPECT_TRUE(std::regex_match(
        center.url(),
        std::regex("https://127\\.0\\.0\\.1:" + std::to_string(kPort + 2) + "/#[A-Za-z0-9_-]{43}")))
        << center.url();
    const fs::path data = center.data();
    const Value installation =
        json::parse_strict(read_file(data / "field-owner" / "installation.json"));
    ASSERT_EQ(installation.size(), 1u);
    // The pattern accepts only a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        installation.at("installationId").get<std::string>(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The TLS key has to exist before any owner, because the HTTPS listener already serves. The
    // authority's state must not exist yet.
    EXPECT_TRUE(fs::exists(data / "authority" / "tls-key.json"));
    EXPECT_FALSE(fs::exists(data / "authority" / "state.json"));

    const Answer manage = center.call("GET", "/api/manage");
    ASSERT_EQ(manage.status, 200);
    EXPECT_EQ(manage.body.at("mode"), "restricted-hybrid-qa");
    const Value pending = {{"connected", false},
                           {"outputConnected", false},
                           {"connection", "pending"},
                           {"fieldPilot", true},
                           {"profileId", "FIELD-PILOT-LOOPBACK-PRUEBA"},
                           {"accountEmail", ""},
                           {"loggedIn", false},
                           {"humanControlAllowed", false},
                           {"tableChoices", Value::array()},
                           {"pendingTables", 0},
                           {"requiredTables", 1},
                           {"businessChoices", Value::array()},
                           {"needsBusinessSelection", false},
                           {"wireVersion", 1},
                           {"bindingPrepared", false}};
    // Comparing the dumped texts makes a missing field, an added one or a value of another type
    // fail, such as "1" in place of 1.
    EXPECT_EQ(manage.body.at("authority").dump(), pending.dump());
    // The HTTPS listener serves from the start, before any owner.
    EXPECT_EQ(center.call("GET", "/api/manage", Value(), true).status, 200);

    const std::string login_again = "Vuelve a iniciar sesión para controlar el Centro QA";
    // Each row holds the route, the body, the status and the whole answer. Adding a table is
    // refused with 403 for want of a central identity, while the two 401 rows want a login. In the
    // last row the right password does not help: wireVersion is the text "2" and not the number,
    // so the login ends in 422.
    const std::vector<std::tuple<std::string, Value, int, Value>> refused = {
        {"/api/add",
         {{"address", "127.0.0.1:1"}, {"name", "Mesa"}, {"code", "1"}},
         403,
         refusal("Primero vincula la identidad de esta mesa con la cuenta central del Centro")},
        {"/api/change", {{"action", "scoreboard"}}, 401, refusal(login_again)},
        {"/api/authority/enroll", Value::object(), 401, refusal(login_again)},
        {"/api/authority/login",
         {{"wireVersion", "2"}, {"email", kOwner}, {"password", kPassword}},
         422,
         refusal("Elige el tipo de conexión de la cuenta")},
    };
    for (const auto& [path, body, status, answer] : refused) {
      const Answer got = center.call("POST", path, body);
      EXPECT_EQ(got.status, status) << path;
      EXPECT_EQ(got.body, answer) << path;
    }

    // The password is sent only here. The answer is a success although no business is bound yet,
    // and the later choices rely on the login this call opened.
    Answer answer = center.login({{"wireVersion", 2}, {"email", kOwner}, {"password", kPassword}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    ASSERT_EQ(answer.body.at("businessChoices").size(), 3u);
    EXPECT_TRUE(answer.body.at("needsBusinessSelection"));
    const Value club_sur = answer.body.at("businessChoices")[1];
    EXPECT_EQ(club_sur.at("name"), "Club Sur");

    // There is no password in this body, and the address differs from kOwner in its capitals. It
    // is still taken as the same account, and accountEmail later comes back in kOwner's spelling.
    Value choice = {{"wireVersion", 2},
                    {"email", "DUENO@campo.korvane.test"},
                    {"pilotId", club_sur.at("id")},
                    {"protection", "TPM"}};
    answer = center.login(choice);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, refusal("Confirma la clave sin TPM o utiliza TPM"));
    // The value is case-sensitive: "TPM" is stopped by the check of the form with 422, while "tpm"
    // passes it and the attempt fails later with 503.
    choice["protection"] = "tpm";
    answer = center.login(choice);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, refusal("No se pudo completar la conexión central QA"));
    // A failed attempt must leave no machine record behind, and the same login must still be good
    // for the next choice.
    EXPECT_FALSE(fs::exists(data / "field-owner" / "machine.json"));

    // The key without TPM needs both fields: the kind of protection and the owner's explicit
    // consent.
    choice["protection"] = "windows";
    choice["acceptWindows"] = true;
    answer = center.login(choice);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_TRUE(answer.body.at("bindingPrepared"));
    EXPECT_TRUE(answer.body.at("loggedIn"));
    EXPECT_EQ(answer.body.at("accountEmail"), kOwner);
    EXPECT_EQ(answer.body.at("tableChoices").size(), 2u);
    const Value sealed = json::parse_strict(read_file(data / "field-owner" / "field-binding.json"));
    // A single field means that nothing of the binding is stored in readable form beside the seal.
    EXPECT_EQ(sealed.size(), 1u);
    EXPECT_TRUE(sealed.contains("sealed"));

    // The same body that has just succeeded is now refused: the earlier login was used up by the
    // binding, and this body carries no password to open another. The refusal also leaves the
    // Center logged out, as the next check shows.
    answer = center.login(choice);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, refusal("Escribe el correo y contraseña de tu cuenta Korvane"));
    EXPECT_FALSE(center.authority().at("loggedIn"));
    center.quit();
  }
  {
    SCOPED_TRACE("restart");
    FieldCenter center(home);
    ASSERT_TRUE(center.ready()) << center.log();
    const Value status = center.authority();
    // The binding is kept on disk, the login is not: after a restart the owner has to sign in
    // again.
    EXPECT_TRUE(status.at("bindingPrepared"));
    EXPECT_FALSE(status.at("loggedIn"));
    center.quit();
  }
  {
    SCOPED_TRACE("a binding of another installation");
    // The path is spelled out because data() needs a FieldCenter, and the identifier has to be
    // changed before one starts. The sealed binding still names the old installation.
    const fs::path installation =
        home / "local" / "KorvaneZivoraCenterFieldPilot" / "field-owner" / "installation.json";
    write_file(installation, R"({"installationId": "7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
    FieldCenter center(home);
    EXPECT_FALSE(center.ready());
    // The log is sought by name in the whole home, so the test doesn't depend on the folder it is
    // written to. The reports stay empty if there is none, and the check below then fails.
    std::string reports;
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      if (entry.path().filename() == "launcher-error.log") reports += read_file(entry.path());
    EXPECT_NE(reports.find("La vinculación pertenece a otro equipo"), std::string::npos)
        << reports << center.log();
  }
}

// The bodies the stand-in received on a route since its last clear.
std::vector<Value> sent_to(const CentralStandIn& stand, const std::string& route) {
  std::vector<Value> bodies;
  for (const Value& request : stand.requests()) {
    // Matching the end of the target lets callers give only the tail of a route, such as
    // "/centers/register". The order of arrival is kept, so index 0 is the earliest request.
    if (request.at("target").get<std::string>().ends_with(route))
      bodies.push_back(Value::parse(request.at("body").get<std::string>()));
  }
  return bodies;
}

TEST(FieldCenterE2E, TheOwnersCenterEnrolsTheOwnersTableAndKeepsItsBindingAndGrants) {
  const CentralStandIn stand(ZIVORA_TEST_CENTRAL_PORT,
                             CentralStandIn::Platform{ZIVORA_TEST_PLATFORM_PORT});
  TempDir home;
  // The table keeps its device key in a home of its own.
  const ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "table-share").string()};
  const ScopedEnv config_home{"XDG_CONFIG_HOME", (home.path() / "table-config").string()};
  // Built after the two environment settings, which last until the test ends and so also cover the
  // table's restart. FieldCenter overrides both variables for its own process, which keeps the two
  // sets of keys apart.
  TableProcess table{Value{{"transmissionTlsPort", unused_port()}, {"desktopMode", true}},
                     ZIVORA_FIELD_PROGRAM};
  const Value owner_login = {{"wireVersion", 2},
                             {"email", kOneTableOwner},
                             {"password", kPassword},
                             {"protection", "windows"},
                             {"acceptWindows", true}};
  {
    SCOPED_TRACE("the owner binds the table");
    // The first login names no business or table and only brings the choices. The second repeats
    // it with the identifiers picked from that answer.
    Reply answer = table.admin("POST", "/api/v1/desktop/field-owner/login", owner_login);
    ASSERT_EQ(answer.status, 200) << answer.body;
    Value choice = owner_login;
    choice["pilotId"] = answer.json().at("businessChoices")[0].at("id");
    choice["tableId"] = answer.json().at("tableChoices")[0].at("id");
    answer = table.admin("POST", "/api/v1/desktop/field-owner/login", choice);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Its Center link starts with the binding, after a restart.
    table.service().stop_with(SIGTERM, 10s);
    // Helper processes may outlive the service, so whatever still names the table's folder is
    // killed before the new start. The final "/" keeps a folder such as "/tmp/ab" from matching
    // "/tmp/a".
    for (const int pid : processes_naming(table.folder().string() + "/")) ::kill(pid, SIGKILL);
    table.start();
    ASSERT_EQ(table.table("GET", "/api/v1/obs-local/tls-info").status, 200);
  }
  const Value bound_tables =
      table.admin("GET", "/api/v1/desktop/field-owner").json().at("tableIds");
  const Value table_id = bound_tables.at(0);
  const auto code = [&] {
    const Reply issued =
        table.admin("POST", "/api/v1/desktop/obs-codes",
                    {{"hours", 1}, {"centerRecording", true}, {"centralMapping", true}});
    // An ASSERT can't be used in a lambda that returns a value, so a refused code is reported here
    // and the test goes on.
    EXPECT_EQ(issued.status, 200) << issued.body;
    return issued.json().at("code").get<std::string>();
  };
  const auto enrolment = [&](const std::string& address, const std::string& pairing) {
    return Value{
        {"tableId", table_id}, {"name", "Mesa 1"}, {"address", address}, {"code", pairing}};
  };

  FieldCenter center(home);
  ASSERT_TRUE(center.ready()) << center.log();
  Answer answer = center.login(owner_login);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_TRUE(answer.body.at("loggedIn"));
  ASSERT_EQ(answer.body.at("tableChoices").size(), 1u);
  {
    SCOPED_TRACE("completion waits for the table and the owner's current account");
    answer = center.call("POST", "/api/authority/complete");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body.at("error"),
              "Vincula las mesas vigentes antes de actualizar los permisos");
    // The account now has a table that the Center didn't see at its login. The refusal changes
    // accordingly, from a table still to be bound to an account connection that is out of date.
    stand.control("/state", {{"account_tables", Value::array({table_id, uuid4()})}});
    answer = center.call("POST", "/api/authority/complete");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body.at("error"),
              "Actualiza la conexión de la cuenta para consultar las mesas vigentes");
    // Without putting the list back, the completion below would meet the same refusal.
    stand.control("/state", {{"account_tables", bound_tables}});
  }
  Value first;
  {
    SCOPED_TRACE("enrolment and completion");
    answer = center.call("POST", "/api/authority/enroll", enrolment(table.base(), code()));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    answer = center.call("POST", "/api/authority/complete");
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_TRUE(answer.body.at("connected")) << answer.body.dump();
    EXPECT_TRUE(answer.body.at("outputConnected")) << answer.body.dump();
    // The first saved row is the baseline for the renewal: same binding, next revision, new token.
    first = center.row();
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.at("centralTableId"), table_id);
  }
  // This must be read before the first "/clear", which empties the record of requests. The device
  // identifier is needed much later, for the revocation.
  const std::vector<Value> registered = sent_to(stand, "/centers/register");
  ASSERT_EQ(registered.size(), 1u);
  const Value center_device = registered[0].at("host_device_id");
  Value renewed;
  {
    SCOPED_TRACE("enrolled again with a new code");
    answer = center.call("POST", "/api/authority/enroll", enrolment(table.base(), code()));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    renewed = center.row();
    // Enrolling a known table renews its binding and doesn't create a second one: the identifier
    // stays, a revision of 1 would become 2, and the token is replaced.
    EXPECT_EQ(renewed.at("centralBinding").at("payload").at("binding_id"),
              first.at("centralBinding").at("payload").at("binding_id"));
    EXPECT_EQ(renewed.at("centralBinding").at("payload").at("revision"),
              first.at("centralBinding").at("payload").at("revision").get<int>() + 1);
    EXPECT_NE(renewed.at("token"), first.at("token"));
  }
  {
    SCOPED_TRACE("a lost renewal answer");
    stand.control("/clear");
    stand.control("/state", {{"lose", Value::array({kRenewRoute})}});
    EXPECT_NE(center.call("POST", "/api/authority/enroll", enrolment(table.base(), code())).status,
              200);
    // Without an answer the Center must not save a half-made change: the row is still the one from
    // before.
    EXPECT_EQ(center.row(), renewed);
    // Whatever address and code come next, the saved request goes out
    // again: the table is not asked.
    answer = center.call("POST", "/api/authority/enroll", enrolment(kNowhere, "9999"));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const std::vector<Value> sent = sent_to(stand, kRenewRoute);
    ASSERT_EQ(sent.size(), 2u);
    // The repeat has to be identical, operation_id included, so that both requests stand for one
    // operation.
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_TRUE(sent[0].at("operation_id").is_string());
    // One challenge for two attempts shows that the second did not begin a new mapping.
    EXPECT_EQ(sent_to(stand, "/qa/mappings/challenge").size(), 1u);
    const Value after = center.row();
    // The revision rises by one and not by two, although the renewal arrived twice.
    EXPECT_EQ(after.at("centralBinding").at("payload").at("revision"),
              renewed.at("centralBinding").at("payload").at("revision").get<int>() + 1);
    EXPECT_NE(after.at("token"), renewed.at("token"));
    renewed = after;
  }
  {
    SCOPED_TRACE("another certificate at tls-info");
    // The forged answer is the table's real one with only the certificate exchanged, and the code
    // is a valid one from the real table. The certificate is thus the one thing that can cause the
    // refusal.
    const Value real = table.table("GET", "/api/v1/obs-local/tls-info").json();
    http::Server forged(http::ServerOptions{}, [&](http::Request&, http::Response& response) {
      Value reported = real;
      reported["certificate"] = read_file(CentralStandIn::fixtures() / "stranger.pem");
      response.send(200, {{"Content-Type", "application/json"}}, reported.dump());
    });
    forged.start();
    stand.control("/clear");
    answer = center.call("POST", "/api/authority/enroll",
                         enrolment("127.0.0.1:" + std::to_string(forged.port()), code()));
    forged.stop();
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body.at("error"), "El código debe pertenecer al mismo equipo autorizado");
    EXPECT_EQ(center.row(), renewed);
    EXPECT_TRUE(sent_to(stand, "/qa/mappings/challenge").empty());
  }
  {
    SCOPED_TRACE("a revoked control grant");
    // Only the Center's device is revoked, not its grant: the update
    // answered "GRANT_REVOKED" may not turn into a replacement.
    stand.control("/clear");
    stand.control("/state", {{"tombstones", Value::array({{{"target_id", center_device}}})},
                             {"snapshot_revision", 1000},
                             {"grant_refusal", "GRANT_REVOKED"}});
    answer = center.call("POST", "/api/authority/complete");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body.at("error"), "El permiso anterior requiere revisión del propietario");
    const std::vector<Value> updates = sent_to(stand, "/qa-native/v2/grants/update-tables");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(sent_to(stand, "/qa-native/v2/grants/replace-revoked").empty());
    // The refused update is where the test learns the grant's identifier, so it is read before the
    // record is cleared again.
    const Value grant_id = updates[0].at("grant_id");

    // Once the grant itself is revoked, it is replaced.
    stand.control("/clear");
    // The tombstone now names the grant and no longer the device, the snapshot revision goes up
    // from 1000 to 2000, and the forced refusal is withdrawn.
    stand.control("/state", {{"tombstones", Value::array({{{"target_id", grant_id}}})},
                             {"snapshot_revision", 2000},
                             {"grant_refusal", ""}});
    answer = center.call("POST", "/api/authority/complete");
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_TRUE(answer.body.at("connected")) << answer.body.dump();
    EXPECT_TRUE(answer.body.at("outputConnected")) << answer.body.dump();
    const std::vector<Value> replacements = sent_to(stand, "/qa-native/v2/grants/replace-revoked");
    ASSERT_EQ(replacements.size(), 1u);
    // The replacement must name the very grant that was revoked.
    EXPECT_EQ(replacements[0].at("grant_id"), grant_id);
  }
  center.quit();
}

}  // namespace
}  // namespace zivora::testing
