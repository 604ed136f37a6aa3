// The field Center's session against the central stand-in's field service
// and account platform: the pending state before any binding, the owner's
// login in both wire versions with its business choice, the refusals on
// the way, and the start from a stored binding.
#include "services/center/field_center/field_center_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "contract/center_link/center_error.h"
#include "contract/identity/atomic_json.h"
#include "contract/transmission_contract/device_tls.h"
#include "contract/transmission_contract/fault.h"
#include "field/owner/field_test_build.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_front.h"
#include "services/center/field_center/field_bound_session.h"
#include "support/temp_dir.h"

namespace zivora::field_center {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::kOwner;
using testing::kPassword;
using testing::kSingle;
using testing::read_file;
using testing::write_file;

constexpr const char* kProfileId = "FIELD-PILOT-LOOPBACK-PRUEBA";
constexpr const char* kLoginRequired = "Vuelve a iniciar sesión para controlar el Centro QA";
constexpr const char* kLoginInput = "Escribe el correo y contraseña de tu cuenta Korvane";
constexpr const char* kProtection = "Confirma la clave sin TPM o utiliza TPM";
constexpr const char* kNoPilot =
    "Esta cuenta no tiene un piloto preparado. Consulta al administrador del panel.";

// The account session reads the contract schema of the source tree.
const bool settled = (program::settle_program("", false), true);

// How a call ended: its status, code and message; status 0 for a failure
// that carries none (the front answers those with 503), -1 for none.
using Outcome = std::tuple<int, std::string, std::string>;

template <typename Call>
Outcome outcome(Call&& call) {
  try {
    call();
    return {-1, "", ""};
  } catch (const center_link::CenterError& error) {
    return {error.status, error.code.value_or(""), error.message};
  } catch (const contract::Fault& fault) {
    return {fault.status(), fault.code(), fault.message()};
  } catch (const std::exception& error) {
    return {0, "", error.what()};
  }
}

// What a directory holds, file by file, with each file's bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = read_file_bytes(entry.path());
  return files;
}

class FieldCenterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::shared_stand_in(); }

  // A Center of the field profile in `folder` whose session counts the
  // requests it sends to each service route.
  std::unique_ptr<center::Center> open(const fs::path& folder) {
    return std::make_unique<center::Center>(
        folder, home_.protector(), false, 3.0, testing::build_profile(),
        [this](center::Center& center, const Value& profile) {
          FieldCenterSession::Options options;
          options.key_store = home_.key_store();
          options.transport = [this](const Value& sent_profile, const std::string& service,
                                     const std::string& route, const Value& body,
                                     const field_owner::Credentials& credentials) {
            ++sent_[service + "/" + route];
            if (before_) before_(service + "/" + route);
            return field_owner::exchange(sent_profile, service, route, body, credentials);
          };
          return std::make_unique<FieldCenterSession>(center, profile, options);
        });
  }
  static FieldCenterSession& session(center::Center& center) {
    return dynamic_cast<FieldCenterSession&>(*center.native);
  }
  // Signs `email` in with one record and the software key.
  static Value sign_in(center::Center& center, const std::string& email, int wire = 1) {
    return center.native->login({{"wireVersion", wire},
                                 {"email", email},
                                 {"password", kPassword},
                                 {"protection", "windows"},
                                 {"acceptWindows", true}});
  }

  testing::TempDir folder_;
  testing::FieldHome home_;
  std::map<std::string, int> sent_;
  // Runs before each request is sent, on the caller's thread.
  std::function<void(const std::string& route)> before_;
};

TEST_F(FieldCenterTest, APendingCenterShowsItsPendingStateAndRefusesEveryAction) {
  const auto center = open(folder_ / "centro");
  const fs::path root = folder_ / "centro";
  const Value installation = json::parse_strict(read_file(root / "field-owner/installation.json"));
  ASSERT_EQ(installation.size(), 1u);
  EXPECT_EQ(installation.at("installationId"), session(*center).installation_id());
  EXPECT_TRUE(fs::exists(root / "authority/tls-key.json"));
  EXPECT_FALSE(fs::exists(root / "authority/state.json"));
  EXPECT_FALSE(session(*center).initialized());

  const Value pending = {{"connected", false},
                         {"outputConnected", false},
                         {"connection", "pending"},
                         {"fieldPilot", true},
                         {"profileId", kProfileId},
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
  const Value view = center->public_view();
  EXPECT_EQ(view.at("mode"), "restricted-hybrid-qa");
  EXPECT_EQ(view.at("authority").dump(), pending.dump());

  // The HTTPS listener has its identity before any owner.
  EXPECT_FALSE(center->native->lan_tls().context("127.0.0.1").certificate_chain_pem.empty());

  const std::string not_valid =
      "El permiso central no está vigente para esta mesa. Revisa Mesas y permisos.";
  EXPECT_EQ(outcome([&] { center->require_authority("broadcast.view"); }),
            Outcome(403, "OWNER_BINDING_REQUIRED", not_valid));
  EXPECT_EQ(outcome([&] {
              center->add({{"address", "127.0.0.1:1"}, {"name", "Mesa"}});
            }),
            Outcome(403, "",
                    "Primero vincula la identidad de esta mesa con la cuenta central del Centro"));
  const Outcome login_required(401, "LOGIN_REQUIRED", kLoginRequired);
  EXPECT_EQ(outcome([&] { center->native->require_human(); }), login_required);
  EXPECT_EQ(outcome([&] { center->native->enroll(Value::object()); }), login_required);
  EXPECT_EQ(outcome([&] { center->native->complete(); }), login_required);
  EXPECT_EQ(std::get<0>(outcome([&] { center->native->account("context"); })), 401);

  const auto before = snapshot(root);
  center->native->tick();
  center->native->invalidate();
  EXPECT_EQ(center->native->logout().dump(), pending.dump());
  EXPECT_EQ(snapshot(root), before);
  EXPECT_TRUE(sent_.empty());
}

// The entry's choice of the Center's session by the built-in profile.
TEST_F(FieldCenterTest, OnlyTheFieldPilotProfileWithoutCommercialAccountBuildsTheFieldSession) {
  Value commercial = testing::build_profile();
  commercial["commercialAccount"] = true;
  commercial["scope"] = {{"business_id", "b"}, {"branch_id", "s"}, {"center_id", "c"}};
  commercial["tableIds"] = Value::array();
  commercial["accountEmail"] = "";
  const std::vector<std::pair<Value, bool>> cases = {{testing::build_profile(), true},
                                                     {commercial, false}};
  for (const auto& [profile, field] : cases) {
    const fs::path folder = folder_ / (field ? "campo" : "comercial");
    center::Center built(folder, home_.protector(), false, 3.0, profile, center_session);
    EXPECT_EQ(dynamic_cast<FieldCenterSession*>(built.native.get()) != nullptr, field);
    EXPECT_EQ(fs::exists(folder / "field-owner"), field);
    built.close();
  }
}

TEST_F(FieldCenterTest, TheInstallationIdentifierIsKeptAndReadInCanonicalForm) {
  const fs::path kept = folder_ / "guardado";
  fs::create_directories(kept / "field-owner");
  const std::string written = R"({"installationId": "{0F8FAD5B-D9CB-469F-A165-70867728950E}"})";
  write_file(kept / "field-owner/installation.json", written);
  EXPECT_EQ(session(*open(kept)).installation_id(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(read_file(kept / "field-owner/installation.json"), written);

  for (const std::string& content :
       {std::string(R"({"installationId": "no-es-uuid"})"), std::string("{}"),
        std::string(R"({"installationId": 5})"), std::string("[1, 2]"), std::string("{")}) {
    const fs::path bad = folder_ / "mal";
    fs::remove_all(bad);
    fs::create_directories(bad / "field-owner");
    write_file(bad / "field-owner/installation.json", content);
    EXPECT_NE(std::get<0>(outcome([&] { open(bad); })), -1) << content;
  }
}

TEST_F(FieldCenterTest, TheWireVersionIsCheckedBeforeAnythingChanges) {
  const auto center = open(folder_ / "centro");
  for (const Value& wire : {Value(true), Value("2"), Value(3), Value(1.5), Value(nullptr)}) {
    EXPECT_EQ(outcome([&] {
                center->native->login(
                    {{"wireVersion", wire}, {"email", kOwner}, {"password", kPassword}});
              }),
              Outcome(422, "INVALID_PROTOCOL", "Elige el tipo de conexión de la cuenta"))
        << wire.dump();
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(center->public_view().at("authority").at("wireVersion"), 1);

  // A second-version request takes a second-version owner session, shown
  // even when its login fails.
  EXPECT_EQ(std::get<0>(outcome([&] {
              center->native->login({{"wireVersion", 2}, {"email", kOwner}});
            })),
            409);
  EXPECT_EQ(center->public_view().at("authority").at("wireVersion"), 2);
}

TEST_F(FieldCenterTest, TheOwnerChoosesABusinessOnTheSameAccountLoginAndTheCenterKeepsIt) {
  const fs::path root = folder_ / "centro";
  auto center = open(root);
  Value view =
      center->native->login({{"wireVersion", 2}, {"email", kOwner}, {"password", kPassword}});
  ASSERT_EQ(view.at("businessChoices").size(), 3u) << view.dump();
  EXPECT_EQ(view.at("businessChoices")[1].at("name"), "Club Sur");
  EXPECT_TRUE(view.at("needsBusinessSelection"));
  EXPECT_EQ(view.at("wireVersion"), 2);
  EXPECT_FALSE(fs::exists(root / "field-owner/machine.json"));
  const Value club_sur = view.at("businessChoices")[1].at("id");

  // The second step, in other letters and without the password, reuses the
  // account login however it ends.
  Value choice = {{"wireVersion", 2}, {"email", "DUENO@campo.korvane.test"}, {"pilotId", "otro"}};
  EXPECT_EQ(outcome([&] { center->native->login(choice); }), Outcome(409, "", kNoPilot));
  choice["pilotId"] = club_sur;
  for (const Value& refused : {Value{{"protection", "TPM"}}, Value{{"protection", "windows"}},
                               Value{{"protection", "windows"}, {"acceptWindows", "true"}},
                               Value{{"protection", "windows"}, {"acceptWindows", 1}}}) {
    Value body = choice;
    body.update(refused);
    EXPECT_EQ(outcome([&] { center->native->login(body); }),
              Outcome(422, "PROTECTION_REQUIRED", kProtection))
        << refused.dump();
  }
  EXPECT_FALSE(fs::exists(root / "field-owner/machine.json"));
  choice["protection"] = "windows";
  choice["acceptWindows"] = true;
  view = center->native->login(choice);
  EXPECT_EQ(sent_["platform/login"], 1);
  EXPECT_TRUE(view.at("bindingPrepared"));
  EXPECT_TRUE(view.at("loggedIn"));
  EXPECT_FALSE(view.at("needsBusinessSelection"));
  EXPECT_EQ(view.at("accountEmail"), kOwner);
  EXPECT_EQ(view.at("tableChoices").size(), 2u);
  EXPECT_EQ(view.at("requiredTables"), 2);
  EXPECT_EQ(view.at("pendingTables"), 0);
  EXPECT_EQ(view.at("fieldPilot"), true);
  const Value sealed = json::parse_strict(read_file(root / "field-owner/field-binding.json"));
  EXPECT_EQ(sealed.size(), 1u);
  EXPECT_TRUE(sealed.contains("sealed"));
  EXPECT_TRUE(fs::exists(root / "authority/state.json"));
  // The bound session's guard now answers for the Center.
  ASSERT_NE(session(*center).bound(), nullptr);
  EXPECT_EQ(center->authority(), &session(*center).bound()->access());
  EXPECT_NE(std::get<1>(outcome([&] { center->require_authority("broadcast.view"); })),
            "OWNER_BINDING_REQUIRED");
  // The field token speaks for the owner at the authority.
  EXPECT_EQ(center->native->account("context").at("user_id"),
            center->native->profile().at("ownerId"));

  // Signed in, the same request asks for the password again and signs the
  // Center out first.
  EXPECT_EQ(outcome([&] { center->native->login(choice); }), Outcome(409, "", kLoginInput));
  view = center->public_view().at("authority");
  EXPECT_FALSE(view.at("loggedIn"));
  EXPECT_TRUE(view.at("bindingPrepared"));

  // With the password the whole login runs again.
  choice["email"] = kOwner;
  choice["password"] = kPassword;
  EXPECT_TRUE(center->native->login(choice).at("loggedIn"));
  // The request without a password never reached the platform.
  EXPECT_EQ(sent_["platform/login"], 2);

  center->close();
  center.reset();
  center = open(root);
  EXPECT_TRUE(session(*center).initialized());
  view = center->public_view().at("authority");
  EXPECT_TRUE(view.at("bindingPrepared"));
  EXPECT_FALSE(view.at("loggedIn"));
  EXPECT_EQ(view.at("wireVersion"), 2);
  EXPECT_EQ(view.at("businessChoices"), Value::array());
}

TEST_F(FieldCenterTest, TheDeviceIdentityIsNeverReplacedByOneOfTheOtherProtection) {
  const fs::path root = folder_ / "centro";
  const auto center = open(root);
  const Value tpm = {{"email", kSingle}, {"password", kPassword}, {"protection", "tpm"}};
  // No TPM on this computer: nothing is made.
  EXPECT_EQ(std::get<0>(outcome([&] { center->native->login(tpm); })), 0);
  EXPECT_FALSE(fs::exists(root / "field-owner/machine.json"));
  EXPECT_FALSE(session(*center).initialized());

  ASSERT_TRUE(sign_in(*center, kSingle).at("loggedIn"));
  center->native->logout();
  const auto before = snapshot(root / "field-owner");
  EXPECT_EQ(std::get<0>(outcome([&] { center->native->login(tpm); })), 0);
  EXPECT_EQ(snapshot(root / "field-owner"), before);
  EXPECT_FALSE(center->public_view().at("authority").at("loggedIn"));
}

TEST_F(FieldCenterTest, AStoredBindingThatFailsItsCheckOrAnotherProfilesStateStopsTheStart) {
  const fs::path root = folder_ / "centro";
  {
    const auto center = open(root);
    ASSERT_TRUE(sign_in(*center, kSingle).at("bindingPrepared"));
    center->close();
  }
  const fs::path installation = root / "field-owner/installation.json";
  const std::string original = read_file(installation);
  write_file(installation, R"({"installationId": "7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
  EXPECT_EQ(outcome([&] { open(root); }),
            Outcome(0, "", "La vinculación pertenece a otro equipo. Conserva su identidad."));
  write_file(installation, original);

  const fs::path state = root / "authority/state.json";
  const Value other = {{"profileId", "OTRO-PERFIL"},
                       {"deviceId", "host-1"},
                       {"outputId", "output-1"},
                       {"locked", false},
                       {"pending", Value::object()}};
  identity::atomic_json(state, Value{{"sealed", home_.protector()(other.dump(), false)}});
  EXPECT_EQ(std::get<1>(outcome([&] { open(root); })), "PROFILE_MISMATCH");
}

TEST_F(FieldCenterTest, ASecondVersionLoginShowsWhyTheSavedGrantsDidNotComeBack) {
  const auto center = open(folder_ / "centro");
  ASSERT_TRUE(sign_in(*center, kSingle, 2).at("loggedIn"));
  EXPECT_TRUE(center->public_view().at("authority").at("recoveryError").is_null());
  session(*center).bound()->update_state(
      Value{{"controlGrant", {{"payload", {{"kind", "otro"}}}, {"signature", "AAAA"}}}});
  center->native->logout();
  const Value view = sign_in(*center, kSingle, 2);
  EXPECT_TRUE(view.at("loggedIn"));
  EXPECT_TRUE(view.at("recoveryError").is_string()) << view.dump();
}

// A login holds the session's lock while it waits on the services; the
// Center's view answers meanwhile with what the login has reached.
TEST_F(FieldCenterTest, ThePublicViewAnswersWhileALoginWaitsOnTheServices) {
  const auto center = open(folder_ / "centro");
  std::promise<void> reached;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  before_ = [&](const std::string& route) {
    if (route != "platform/owner-context") return;
    reached.set_value();
    released.wait();
  };
  std::thread login([&] {
    center->native->run_action([&] {
      return center->native->login(
          {{"wireVersion", 2}, {"email", kOwner}, {"password", kPassword}});
    });
  });
  reached.get_future().wait();
  const Value during = center->public_view().at("authority");
  center->native->tick();
  release.set_value();
  login.join();
  EXPECT_EQ(during.at("wireVersion"), 2);
  EXPECT_EQ(during.at("businessChoices"), Value::array());
  EXPECT_FALSE(during.at("bindingPrepared"));
  EXPECT_EQ(center->public_view().at("authority").at("businessChoices").size(), 3u);
}

// The Center's front over the field session: refusals as {"error", "code"},
// the code dropped, and failures without a status as the fixed 503.
TEST_F(FieldCenterTest, TheFrontAnswersTheAccountActionsOfAPendingCenter) {
  const auto center = open(folder_ / "centro");
  http::Server server(center::listener_options(0), center::listener_handler(*center, [] {}));
  server.start();
  const auto post = [&](const std::string& path, const Value& body) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    request.headers = {{"Authorization", "Bearer " + center->control()},
                       {"X-Zivora-Center", "1"},
                       {"Content-Type", "application/json"}};
    request.body = body.dump();
    request.timeout = std::chrono::seconds(30);
    const http::ClientResponse answer = http::fetch(request);
    return std::make_pair(answer.status, Value::parse(answer.body));
  };
  const auto refusal = [](int status, const std::string& message) {
    return std::make_pair(status, Value{{"error", message}, {"code", nullptr}});
  };
  const std::vector<std::tuple<std::string, Value, std::pair<int, Value>>> cases = {
      {"/api/authority/login",
       {{"wireVersion", "2"}},
       refusal(422, "Elige el tipo de conexión de la cuenta")},
      {"/api/authority/enroll", Value::object(), refusal(401, kLoginRequired)},
      {"/api/authority/complete", Value::object(), refusal(401, kLoginRequired)},
      {"/api/change", {{"action", "scoreboard"}}, refusal(401, kLoginRequired)},
      {"/api/authority/login",
       {{"email", kSingle}, {"password", "otra"}},
       refusal(409, "No se pudo iniciar sesión con la cuenta del negocio")},
      {"/api/authority/login",
       {{"email", kSingle}, {"password", kPassword}},
       refusal(503, "No se pudo completar la conexión central QA")},
  };
  for (const auto& [path, body, expected] : cases)
    EXPECT_EQ(post(path, body), expected) << path << " " << body.dump();
  const auto out = post("/api/authority/logout", Value::object());
  EXPECT_EQ(out.first, 200);
  EXPECT_FALSE(out.second.at("bindingPrepared"));
  server.stop();
}

}  // namespace
}  // namespace zivora::field_center
