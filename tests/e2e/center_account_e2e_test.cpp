// The Center's QA flavour (KorvaneZivoraZ9Q-qa) run as the service "center"
// against the central stand-in on its fixed port and two stand-in table PCs:
// its account folder, the owner's login, the enrolment of both tables, the
// Center's registration, the local operator over HTTPS, and what a restart
// keeps. One test: the stand-in's port is fixed by the flavour's profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "contract/center_protect/center_protect.h"
#include "e2e/build_service.h"
#include "support/center_control.h"
#include "support/central/standin_process.h"
#include "support/central_table.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::CentralStandIn;
using zivora::testing::CentralTable;
using zivora::testing::Reply;
using zivora::testing::Service;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using namespace std::chrono_literals;

// Matched as a substring of standard output. wait_for_line also wants a newline after it, so a
// half-written line doesn't count as ready.
constexpr const char* kReady = "Centro local listo; no se inició ninguna transmisión pública.";
constexpr const char* kEmail = "dueno@qa.korvane.test";

// The stand-in tables read the contract schema of the source tree.
const bool settled = (zivora::program::settle_program("", false), true);

// Owns one Center process and speaks to it over loopback: plain HTTP on the given port, HTTPS two
// ports above. Construction blocks until the ready line appears, the process ends or about 30 s
// pass. Check ready() before calling anything, because the control value the requests carry is
// loaded only after a successful start.
class QaCenter {
 public:
  QaCenter(const fs::path& data, std::uint16_t port)
      : data_(data),
        port_(port),
        service_(ZIVORA_QA_CENTER_PROGRAM,
                 {"--service", "center", "--data-dir", data.string(), "--port",
                  std::to_string(port), "--no-browser"},
                 {}) {
    ready_ = service_.wait_for_line(kReady);
    if (ready_) {
      // Read after the ready line, not before, since the Center is still starting until then. A
      // missing "control" member throws here and fails the test at once.
      const Value saved = Value::parse(zivora::read_file_bytes(data / "center.json"));
      // The requests carry what protect returns for the saved value, not the text as it stands in
      // center.json.
      control_ = zivora::center_protect::protect(saved.at("control").get<std::string>(), true);
    }
  }

  bool ready() const { return ready_; }
  // Joins the text collected so far, standard output first, then errors. It does not read the
  // pipes itself, so output written after the last wait is absent from a failure message.
  std::string log() const { return service_.out() + service_.err(); }

  // Sends one request with the Center's control value and returns the reply whatever its status,
  // so refusals can be checked like successes. `secure` picks the HTTPS port; `extra` adds headers
  // such as the operator's cookie.
  Reply call(const std::string& method, const std::string& path, const Value& body = Value(),
             bool secure = false, zivora::http::Headers extra = {}) {
    // With port 40000, plain calls go to 40000 and secure ones to 40002. The sum must still fit in
    // 16 bits.
    const std::uint16_t port = secure ? port_ + 2 : port_;
    zivora::http::ClientRequest request = zivora::testing::center_control_request(
        method,
        std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path,
        control_, body);
    for (const auto& [name, value] : extra) request.headers.add(name, value);
    // The Center's loopback certificate belongs to its data folder, so it is handed over as the
    // authority for this request; the plain port needs none.
    if (secure) request.ca_pem = zivora::testing::center_loopback_certificate(data_);
    request.timeout = 60s;
    const auto response = zivora::http::fetch(request);
    return {response.status, response.headers, response.body};
  }

  Reply manage() { return call("GET", "/api/manage"); }
  // The action is appended to the path unchanged, so a value with a slash, such as "x/logout",
  // really asks for a deeper path.
  Reply authority(const std::string& action, const Value& body = Value()) {
    return call("POST", "/api/authority/" + action, body);
  }

  // Asks the Center to end and gives it 10 s. The next start uses the same folder and port, so
  // this one has to be gone first; if it is still running, the Service destructor stops it.
  void quit() {
    call("POST", "/api/quit");
    service_.wait(10s);
  }

 private:
  fs::path data_;
  std::uint16_t port_;
  Service service_;
  bool ready_ = false;
  // Stays empty when the Center did not become ready.
  std::string control_;
};

// The paths of the stand-in's requests since the last clear.
std::vector<std::string> central_paths(const CentralStandIn& stand) {
  // Arrival order and repeats are kept, which lets the test count how often a path was asked for.
  std::vector<std::string> paths;
  for (const Value& request : stand.requests()) paths.push_back(request.at("target"));
  return paths;
}

// True when at least one path ends with `ending`. The length is compared first because the
// subtraction is unsigned: for "/x/outputs" and "/outputs" the comparison starts at 10 - 8 = 2,
// while a shorter path would wrap to a huge position and make compare throw.
bool saw(const std::vector<std::string>& paths, const std::string& ending) {
  for (const std::string& path : paths)
    if (path.size() >= ending.size() &&
        path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
      return true;
  return false;
}

// Headers are recorded as [name, value] pairs. The first match wins, ignoring case as HTTP
// requires, and a missing header gives an empty string, which then fails the caller's prefix
// check.
std::string header_of(const Value& request, const std::string& name) {
  for (const Value& pair : request.at("headers"))
    if (zivora::http::iequals(pair[0].get<std::string>(), name)) return pair[1];
  return {};
}

// Builds the body of an enrolment. `logical` is the table's id in the account, while the address
// is the table's base; the Center stores the table's HTTPS address in its place.
Value enrolment(const CentralTable& table, const std::string& logical, const std::string& name,
                const std::string& code) {
  return {{"tableId", logical}, {"name", name}, {"address", table.base()}, {"code", code}};
}

// Three Centers run one after another on the same folder and port, and the steps build on each
// other: the login opens the session that enrolment needs, both enrolments are needed for
// registration, and the logout decides what the last start may do. Moving a step changes what the
// later ones prove.
TEST(CenterAccount, QaCenterJoinsItsAccountAndEnrolsItsTables) {
  CentralStandIn stand(
      static_cast<std::uint16_t>(std::stoi(CentralStandIn::anchors()
                                               .at("authorityOrigin")
                                               .get<std::string>()
                                               .substr(std::string("https://127.0.0.1:").size()))));
  // Declared before the tables and Centers, so it is destroyed after them and their files outlast
  // the processes using them.
  TempDir folder;
  fs::create_directories(folder.path() / "mesa-1");
  fs::create_directories(folder.path() / "mesa-2");
  CentralTable first(folder.path() / "mesa-1", stand.origin(), CentralStandIn::authority_public());
  CentralTable second(folder.path() / "mesa-2", stand.origin(), CentralStandIn::authority_public());
  const fs::path data = folder.path() / "centro";
  const std::uint16_t port = unused_port();

  const fs::path authority = data / "authority";
  // This and operator_id carry values out of the first start, to be compared after the restarts.
  std::string sealed_state;
  Value operator_id;
  {
    SCOPED_TRACE("first start");
    QaCenter center(data, port);
    ASSERT_TRUE(center.ready()) << center.log();
    const Value state = Value::parse(zivora::read_file_bytes(authority / "state.json"));
    ASSERT_TRUE(state.is_object());
    // The file holds the sealed value and nothing else, so no account state lies beside it in
    // clear.
    EXPECT_EQ(state.size(), 1u);
    EXPECT_TRUE(state.at("sealed").is_string());
    // Parsed and dumped again rather than kept as raw bytes, so spacing in the file plays no part
    // in the later comparison.
    sealed_state = state.dump();
    for (const char* key : {"control-key", "output-key", "tls-key", "operator-key"}) {
      EXPECT_TRUE(fs::exists(authority / (std::string(key) + ".json"))) << key;
      EXPECT_TRUE(fs::exists(authority / (std::string(key) + ".lock"))) << key;
    }
    auto local = zivora::sqlite::Connection::open(authority / "operator-local.sqlite");
    // The profile table exists from the first start but stays empty until the operator sets a
    // password.
    EXPECT_TRUE(local.query("SELECT * FROM operator_profile").empty());
    operator_id =
        center.manage().json().at("authority").at("operator").value("operatorId", Value());
    center.quit();
  }
  {
    SCOPED_TRACE("restart");
    QaCenter center(data, port);
    ASSERT_TRUE(center.ready()) << center.log();
    // A restart must reuse the stored state; sealing it anew would change this text.
    EXPECT_EQ(Value::parse(zivora::read_file_bytes(authority / "state.json")).dump(), sealed_state);

    Reply manage = center.manage();
    ASSERT_EQ(manage.status, 200) << manage.body;
    Value view = manage.json();
    EXPECT_EQ(view.at("mode"), "restricted-hybrid-qa");
    const Value& status = view.at("authority");
    // Collected in iteration order and compared as a list, so a renamed, added, missing or moved
    // key fails.
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {"mode",
                                               "connected",
                                               "connection",
                                               "scope",
                                               "expires",
                                               "tableVerificationImplemented",
                                               "commercialReady",
                                               "outputConnected",
                                               "outputExpires",
                                               "profileId",
                                               "accountEmail",
                                               "loggedIn",
                                               "tableChoices",
                                               "humanControlAllowed",
                                               "pendingTables",
                                               "requiredTables",
                                               "tlsExpires",
                                               "recoveryError",
                                               "operator"};
    EXPECT_EQ(keys, expected);
    // Both tables are offered before login and before any enrolment.
    EXPECT_EQ(status.at("tableChoices"), Value::parse(R"([{"id":"qa-mesa-1","name":"Mesa QA 1"},)"
                                                      R"({"id":"qa-mesa-2","name":"Mesa QA 2"}])"));
    EXPECT_EQ(status.at("loggedIn"), false);
    EXPECT_EQ(status.at("humanControlAllowed"), false);
    EXPECT_EQ(status.at("operator").value("operatorId", Value()), operator_id);

    // A table cannot be added by the ordinary route while its identity is not linked to the
    // account.
    Reply add = center.call("POST", "/api/add",
                            {{"address", first.base()}, {"name", "Mesa"}, {"code", "1234"}});
    EXPECT_EQ(add.status, 403);
    EXPECT_EQ(add.error(),
              "Primero vincula la identidad de esta mesa con la cuenta central del Centro");

    SCOPED_TRACE("account");
    stand.control("/clear");
    Reply early = center.authority("enroll", enrolment(first, "qa-mesa-1", "Mesa 1", "0"));
    EXPECT_EQ(early.status, 401);
    EXPECT_EQ(early.error(), "Vuelve a iniciar sesión para controlar el Centro QA");
    // at() throws on a missing member, so "code" has to be present and null, not merely left out.
    EXPECT_TRUE(early.json().at("code").is_null());
    Reply wrong = center.authority("login", {{"email", "otra@qa.korvane.test"}, {"password", "x"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.error(), "Utiliza la cuenta autorizada para este Centro");
    // The refusal comes from the Center itself: the other address is never sent on.
    EXPECT_FALSE(saw(central_paths(stand), "/qa/login"));

    Reply login = center.authority("login", {{"email", kEmail}, {"password", "cualquiera"}});
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.json().at("humanControlAllowed"), true);
    EXPECT_EQ(login.json().at("loggedIn"), true);
    const Value requests = stand.requests();
    // Without this flag the loop would pass even if no context request had been made.
    bool context_seen = false;
    for (const Value& request : requests) {
      if (request.at("target") != "/qa/context") continue;
      context_seen = true;
      EXPECT_TRUE(header_of(request, "Authorization").starts_with("Bearer "));
      EXPECT_EQ(request.at("body"), "{}");
    }
    EXPECT_TRUE(context_seen);
    // Only "/api/authority/" and one word is an operation: a deeper path
    // that ends in "logout" leaves the owner logged in.
    Reply deeper = center.authority("x/logout", Value::object());
    EXPECT_EQ(deeper.status, 404);
    EXPECT_EQ(deeper.json(), (Value{{"error", "Operación no disponible"}, {"code", nullptr}}));
    EXPECT_EQ(center.manage().json().at("authority").at("loggedIn"), true);

    // Another scope refuses the login and keeps the session held before.
    stand.control(
        "/state",
        {{"account_scope", {{"business_id", "otro"}, {"branch_id", "otra"}, {"center_id", "x"}}}});
    Reply foreign = center.authority("login", {{"email", kEmail}, {"password", "x"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.error(), "La cuenta corresponde a otro centro");
    stand.control("/state", {{"account_scope",
                              {{"business_id", "qa-negocio"},
                               {"branch_id", "qa-sucursal"},
                               {"center_id", "qa-centro"}}}});

    SCOPED_TRACE("enrolment");
    const std::string code = first.new_code();
    Reply enrolled = center.authority("enroll", enrolment(first, "qa-mesa-1", "Mesa 1", code));
    ASSERT_EQ(enrolled.status, 200) << enrolled.body << center.log();
    ASSERT_EQ(first.pairing_names().size(), 1u);
    // The table is shown the name typed by the owner with the Center's own prefix.
    EXPECT_EQ(first.pairing_names()[0], "Centro QA · Mesa 1");
    const Value saved = Value::parse(zivora::read_file_bytes(data / "center.json"));
    ASSERT_EQ(saved.at("sources").size(), 1u);
    const Value row = saved.at("sources")[0];
    for (const char* key :
         {"centralTableId", "centralInstallationId", "centralDeviceId", "centralDeviceKey",
          "centralBindingId", "centralBinding", "centralTLSCertificate", "centralTLSPin"})
      EXPECT_TRUE(row.contains(key)) << key;
    EXPECT_EQ(row.at("centralTableId"), "qa-mesa-1");
    EXPECT_EQ(row.at("centralTLSPin"), first.pin());
    EXPECT_TRUE(row.at("centralBinding").contains("signature"));
    EXPECT_EQ(row.at("address"), first.https_address());

    // One table of the two is enrolled, so registration has to wait.
    Reply pending = center.authority("complete");
    EXPECT_EQ(pending.status, 409);
    EXPECT_EQ(pending.error(),
              "Vincula las dos mesas QA antes de habilitar la transmisión central");

    // A table that names another host, then one that reports another pin.
    second.set_announced_address("https://10.1.2.3:9443");
    Reply elsewhere =
        center.authority("enroll", enrolment(second, "qa-mesa-2", "Mesa 2", second.new_code()));
    EXPECT_EQ(elsewhere.status, 403);
    EXPECT_EQ(elsewhere.error(), "La dirección HTTPS no corresponde a la mesa elegida");
    // Each deviation is undone before the next is set, so every refusal has a single cause.
    second.set_announced_address("");
    second.set_tls_pin_override(std::string(64, 'a'));
    Reply other_pin =
        center.authority("enroll", enrolment(second, "qa-mesa-2", "Mesa 2", second.new_code()));
    EXPECT_EQ(other_pin.status, 403);
    EXPECT_EQ(other_pin.error(), "La mesa tiene otro perfil o certificado QA");
    second.set_tls_pin_override(std::nullopt);
    // A binding signed for another device is refused and nothing is kept.
    stand.control("/state", {{"binding_changes", {{"device_id", "mini-otro"}}}});
    Reply foreign_binding =
        center.authority("enroll", enrolment(second, "qa-mesa-2", "Mesa 2", second.new_code()));
    EXPECT_EQ(foreign_binding.status, 403);
    EXPECT_EQ(foreign_binding.error(), "El vínculo recibido no corresponde a la mesa");
    stand.control("/state", {{"binding_changes", Value::object()}});
    // Still the first table alone: the three refused attempts left no row behind.
    EXPECT_EQ(Value::parse(zivora::read_file_bytes(data / "center.json")).at("sources").size(), 1u);
    Reply both =
        center.authority("enroll", enrolment(second, "qa-mesa-2", "Mesa 2", second.new_code()));
    ASSERT_EQ(both.status, 200) << both.body;

    // Until the Center is registered no central permission holds for it.
    const auto preparation_error = [&] {
      const Value view = center.manage().json();
      for (const Value& source : view.at("sources"))
        if (source.at("centralTableId") == "qa-mesa-1")
          return source.at("preparation").value("error", std::string());
      return std::string();
    };
    EXPECT_TRUE(zivora::testing::eventually([&] {
      return preparation_error() ==
             "El permiso central no está vigente para esta mesa. Revisa Mesas y permisos.";
    })) << preparation_error();

    SCOPED_TRACE("registration");
    stand.control("/clear");
    // Makes the first registration fail at "/outputs", so the second has to pick up an operation
    // already begun.
    stand.control("/state", {{"lose", Value::array({"/outputs"})}});
    Reply lost = center.authority("complete");
    EXPECT_NE(lost.status, 200);
    Reply completed = center.authority("complete");
    ASSERT_EQ(completed.status, 200) << completed.body;
    EXPECT_EQ(completed.json().at("connected"), true);
    EXPECT_EQ(completed.json().at("outputConnected"), true);
    // Once registered, the same binding grants the table's preparation.
    EXPECT_TRUE(zivora::testing::eventually([&] { return preparation_error().empty(); }))
        << preparation_error();
    // Enrolling a table again renews its invitation only, and only from the
    // same device.
    const Value before =
        Value::parse(zivora::read_file_bytes(data / "center.json")).at("sources")[0];
    Reply renewed =
        center.authority("enroll", enrolment(first, "qa-mesa-1", "otro nombre", first.new_code()));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const Value after =
        Value::parse(zivora::read_file_bytes(data / "center.json")).at("sources")[0];
    EXPECT_NE(after.at("token"), before.at("token"));
    // Puts the old token and expiry into a copy and compares the whole row, so any other
    // difference fails, such as the name having become "otro nombre".
    Value unchanged = after;
    unchanged["token"] = before.at("token");
    unchanged["expires"] = before.at("expires");
    EXPECT_EQ(unchanged, before);
    EXPECT_EQ(first.pairing_names().back(), "Centro QA · Mesa 1");
    // A valid code from the second table, offered under the first table's id.
    Reply swapped =
        center.authority("enroll", enrolment(second, "qa-mesa-1", "Mesa 1", second.new_code()));
    EXPECT_EQ(swapped.status, 403);
    EXPECT_EQ(swapped.error(), "El código debe pertenecer al mismo equipo autorizado");

    // The failed attempt posts to "/outputs" once and the retry goes through
    // "/operations/recover", so the count is 1. Sending it again would make it 2.
    std::size_t outputs = 0;
    for (const std::string& path : central_paths(stand)) outputs += path.ends_with("/outputs");
    EXPECT_EQ(outputs, 1u);
    EXPECT_TRUE(saw(central_paths(stand), "/operations/recover"));
    EXPECT_TRUE(saw(central_paths(stand), "/centers/register"));

    SCOPED_TRACE("operator");
    // Carries the control value like every call here, yet is refused: operator routes also demand
    // HTTPS.
    Reply plain = center.call("GET", "/api/operator/status");
    EXPECT_EQ(plain.status, 403);
    EXPECT_EQ(plain.error(), "El acceso de operador requiere el Centro por HTTPS");
    Reply provision = center.call("POST", "/api/operator/provision",
                                  {{"new_password", "clave-local-segura"}}, true);
    ASSERT_EQ(provision.status, 200) << provision.body << center.log();
    {
      auto local = zivora::sqlite::Connection::open(data / "authority" / "operator-local.sqlite");
      const auto rows = local.query("SELECT salt, verifier FROM operator_profile");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].get<zivora::sqlite::Blob>("salt").size(), 32u);
      EXPECT_FALSE(rows[0].get<zivora::sqlite::Blob>("verifier").empty());
    }
    for (const Value& request : stand.requests()) {
      if (!request.at("target").get<std::string>().ends_with("/pairings")) continue;
      // The body is text and has to be parsed first. Arrays compare in order, so this fixes the
      // exact permissions asked of a table and their sequence.
      EXPECT_EQ(Value::parse(request.at("body").get<std::string>()).at("permissions"),
                Value::parse(R"(["broadcast.view","broadcast.tables.select",)"
                             R"("broadcast.layout.control","broadcast.replay.control"])"));
    }
    Reply signed_in =
        center.call("POST", "/api/operator/login", {{"password", "clave-local-segura"}}, true);
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const std::vector<std::string> cookies = signed_in.headers.get_all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    // regex_match must cover the whole header, so an extra or missing attribute fails. 28800 s is
    // eight hours.
    EXPECT_TRUE(std::regex_match(
        cookies[0], std::regex("zivora_operator_[0-9a-f]{12}=[^;]+; Path=/; Max-Age=28800; Secure; "
                               "HttpOnly; SameSite=Strict")))
        << cookies[0];
    // Keeps just name=value, the part a client sends back; the attributes after the first
    // semicolon are for the browser.
    const std::string cookie = cookies[0].substr(0, cookies[0].find(';'));
    // The cookie alone is not enough for a change: without the CSRF header the answer is the same
    // 401 as for no login.
    Reply no_csrf = center.call("POST", "/api/change", {{"action", "theme"}, {"theme", "club"}},
                                true, {{"Cookie", cookie}});
    EXPECT_EQ(no_csrf.status, 401);
    EXPECT_EQ(no_csrf.error(), "Inicia sesión con la contraseña local del operador");
    const std::string csrf = signed_in.json().value("csrf", "");
    Reply themed = center.call("POST", "/api/change", {{"action", "theme"}, {"theme", "club"}},
                               true, {{"Cookie", cookie}, {"X-Zivora-Operator-CSRF", csrf}});
    EXPECT_EQ(themed.status, 200) << themed.body;

    // Five wrong passwords each get 401 and the sixth gets 429. This comes after the cookie checks
    // because further operator logins are then held back, and nothing below needs one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      Reply bad = center.call("POST", "/api/operator/login", {{"password", "mala"}}, true);
      EXPECT_EQ(bad.status, 401);
      EXPECT_EQ(bad.error(), "Contraseña local incorrecta");
    }
    Reply throttled = center.call("POST", "/api/operator/login", {{"password", "mala"}}, true);
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.error(), "Espera cinco minutos antes de intentar de nuevo");

    // The change accepted above, now over plain HTTP with the control value but no operator
    // session.
    Reply change = center.call("POST", "/api/change", {{"action", "theme"}, {"theme", "club"}});
    EXPECT_EQ(change.status, 403);
    EXPECT_EQ(change.error(), "El operador debe entrar por HTTPS");

    SCOPED_TRACE("logout");
    Reply out = center.authority("logout");
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.json().at("loggedIn"), false);
    center.quit();
  }

  // Cleared before the start, not after, so that a request made while starting would be counted
  // too.
  stand.control("/clear");
  QaCenter again(data, port);
  ASSERT_TRUE(again.ready()) << again.log();
  Reply manage = again.manage();
  ASSERT_EQ(manage.status, 200);
  // The operator's id outlives both the restart and the logout.
  EXPECT_EQ(manage.json().at("authority").at("operator").value("operatorId", Value()), operator_id);
  // That nothing happens cannot be polled for, so a fixed pause gives background work time to show
  // itself.
  std::this_thread::sleep_for(1500ms);
  // Logged out: the restarted Center asks the authority nothing.
  EXPECT_TRUE(central_paths(stand).empty());
  again.quit();
}

}  // namespace
