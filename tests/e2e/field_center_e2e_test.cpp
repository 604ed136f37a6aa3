// The field flavour of the installed program run as the service "center"
// with no options, against the central stand-in and its account platform on
// their fixed ports: the pending Center before any owner, the owner's login
// with the choice of a business, the refusals on the way, and what a
// restart keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/json.h"
#include "e2e/build_service.h"
#include "support/central/standin_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

constexpr const char* kReady = "Centro local listo; no se inició ninguna transmisión pública.";
constexpr const char* kOwner = "dueno@campo.korvane.test";
constexpr const char* kPassword = "clave-de-campo-1";
constexpr int kPort = 18964;

struct Answer {
  int status;
  Value body;
};

// The field Center as the desktop starts it: no options, its folder in a
// temporary LOCALAPPDATA, its keys and seals in the same home, and a
// browser that writes down the address it is given.
class FieldCenter {
 public:
  explicit FieldCenter(const TempDir& home) : home_(home.path()) {
    write_file(home_ / "browser.sh",
               "#!/bin/sh\necho \"$1\" >> '" + (home_ / "urls.txt").string() + "'\n");
    fs::permissions(home_ / "browser.sh", fs::perms::owner_all);
    fs::remove(home_ / "urls.txt");
    service_ = std::make_unique<Service>(
        ZIVORA_FIELD_PROGRAM, std::vector<std::string>{"--service", "center"},
        platform::EnvOverrides{{"LOCALAPPDATA", (home_ / "local").string()},
                               {"XDG_DATA_HOME", (home_ / "share").string()},
                               {"XDG_CONFIG_HOME", (home_ / "config").string()},
                               {"BROWSER", (home_ / "browser.sh").string()}});
    ready_ = service_->wait_for_line(kReady) && eventually([&] {
               std::ifstream urls(home_ / "urls.txt");
               return static_cast<bool>(std::getline(urls, url_));
             });
    if (ready_) token_ = url_.substr(url_.find('#') + 1);
  }

  bool ready() const { return ready_; }
  std::string log() const { return service_->out() + service_->err(); }
  const std::string& url() const { return url_; }
  fs::path data() const { return home_ / "local" / "KorvaneZivoraCenterFieldPilot"; }

  Answer call(const std::string& method, const std::string& path, const Value& body = Value(),
              bool secure = false) {
    http::ClientRequest request;
    request.method = method;
    request.url = secure ? "https://127.0.0.1:" + std::to_string(kPort + 2) + path
                         : "http://127.0.0.1:" + std::to_string(kPort) + path;
    if (secure) {
      const Value tls = Value::parse(read_file(data() / "authority" / "tls-key.json"));
      request.ca_pem = tls.at("certificates").at("127.0.0.1").get<std::string>();
    }
    request.headers = {{"Authorization", "Bearer " + token_}};
    if (method == "POST") {
      request.headers.add("X-Zivora-Center", "1");
      request.headers.add("Content-Type", "application/json");
      request.body = body.is_null() ? "{}" : body.dump();
    }
    request.timeout = 60s;
    const http::ClientResponse response = http::fetch(request);
    return {response.status, Value::parse(response.body)};
  }
  Value authority() { return call("GET", "/api/manage").body.at("authority"); }
  Answer login(const Value& body) { return call("POST", "/api/authority/login", body); }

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

Value refusal(const std::string& message) { return {{"error", message}, {"code", nullptr}}; }

TEST(FieldCenterE2E, TheOwnerEnrolsAPendingCenterUnderOneOfItsBusinesses) {
  const CentralStandIn stand_in(ZIVORA_TEST_CENTRAL_PORT,
                                CentralStandIn::Platform{ZIVORA_TEST_PLATFORM_PORT});
  TempDir home;
  {
    SCOPED_TRACE("pending");
    FieldCenter center(home);
    ASSERT_TRUE(center.ready()) << center.log();
    EXPECT_TRUE(std::regex_match(center.url(),
                                 std::regex(R"(https://127\.0\.0\.1:18966/#[A-Za-z0-9_-]{43})")))
        << center.url();
    const fs::path data = center.data();
    const Value installation =
        json::parse_strict(read_file(data / "field-owner" / "installation.json"));
    ASSERT_EQ(installation.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        installation.at("installationId").get<std::string>(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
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
    EXPECT_EQ(manage.body.at("authority").dump(), pending.dump());
    // The HTTPS listener serves from the start, before any owner.
    EXPECT_EQ(center.call("GET", "/api/manage", Value(), true).status, 200);

    const std::string login_again = "Vuelve a iniciar sesión para controlar el Centro QA";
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

    Answer answer = center.login({{"wireVersion", 2}, {"email", kOwner}, {"password", kPassword}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    ASSERT_EQ(answer.body.at("businessChoices").size(), 3u);
    EXPECT_TRUE(answer.body.at("needsBusinessSelection"));
    const Value club_sur = answer.body.at("businessChoices")[1];
    EXPECT_EQ(club_sur.at("name"), "Club Sur");

    Value choice = {{"wireVersion", 2},
                    {"email", "DUENO@campo.korvane.test"},
                    {"pilotId", club_sur.at("id")},
                    {"protection", "TPM"}};
    answer = center.login(choice);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, refusal("Confirma Windows sin TPM o utiliza TPM"));
    choice["protection"] = "tpm";
    answer = center.login(choice);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, refusal("No se pudo completar la conexión central QA"));
    EXPECT_FALSE(fs::exists(data / "field-owner" / "machine.json"));

    choice["protection"] = "windows";
    choice["acceptWindows"] = true;
    answer = center.login(choice);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_TRUE(answer.body.at("bindingPrepared"));
    EXPECT_TRUE(answer.body.at("loggedIn"));
    EXPECT_EQ(answer.body.at("accountEmail"), kOwner);
    EXPECT_EQ(answer.body.at("tableChoices").size(), 2u);
    const Value sealed = json::parse_strict(read_file(data / "field-owner" / "field-binding.json"));
    EXPECT_EQ(sealed.size(), 1u);
    EXPECT_TRUE(sealed.contains("sealed"));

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
    EXPECT_TRUE(status.at("bindingPrepared"));
    EXPECT_FALSE(status.at("loggedIn"));
    center.quit();
  }
  {
    SCOPED_TRACE("a binding of another installation");
    const fs::path installation =
        home / "local" / "KorvaneZivoraCenterFieldPilot" / "field-owner" / "installation.json";
    write_file(installation, R"({"installationId": "7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
    FieldCenter center(home);
    EXPECT_FALSE(center.ready());
    std::string reports;
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      if (entry.path().filename() == "launcher-error.log") reports += read_file(entry.path());
    EXPECT_NE(reports.find("La vinculación pertenece a otro equipo"), std::string::npos)
        << reports << center.log();
  }
}

}  // namespace
}  // namespace zivora::testing
