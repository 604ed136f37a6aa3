#include "services/table/field_table/table_owner_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "contract/identity/installation_identity.h"
#include "field/owner/field_test_build.h"
#include "support/eventually.h"

namespace zivora::field_table {
namespace {

using json::Value;
using testing::build_profile;
using testing::kOwner;
using testing::kPassword;
using testing::shared_stand_in;

// The answer's status and message of a refused request; {0, ""} when none.
std::pair<int, std::string> refusal(const std::function<void()>& call) {
  // Only an ApiError becomes a value; another exception passes through and fails the test.
  try {
    call();
    return {0, ""};
  } catch (const ApiError& error) {
    return {error.status(), error.what()};
  }
}

// Members are destroyed in reverse order, so the store goes first and the folder it writes to
// last. temp_ also has to be declared before the two environment members, whose values are paths
// inside it.
class TableOwnerBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RefusedBindingsLeaveNothingBehind ends with a changed requestNonce still set; without this
    // reset the next test to bind would be refused with 502.
    shared_stand_in().control(
        "/state", {{"bootstrap_changes", Value::object()}, {"bootstrap_stranger_key", false}});
  }
  sessions::Store& store() {
    // Made on first use and kept, so bindings in one test see the same files. A test that resets
    // store_ gets a new Store over the same data folder at the next call.
    if (!store_) {
      const Value config = {
          {"dataDir", (temp_ / "data").string()}, {"tableId", "mesa-01"}, {"minimumFreeMB", 1}};
      store_ = std::make_unique<sessions::Store>(config);
    }
    return *store_;
  }
  std::filesystem::path identity_folder() { return store().installation_identity->directory(); }

  testing::TempDir temp_;
  // This machine's key storage and sealing, kept in the test's own home.
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (temp_ / "share").string()};
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (temp_ / "config").string()};
  std::unique_ptr<sessions::Store> store_;
};

TEST_F(TableOwnerBindingTest, BindsTheChosenBusinessAndTableAndKeepsItAcrossARestart) {
  shared_stand_in();
  TableOwnerBinding binding(store(), build_profile());
  Value state = binding.state();
  EXPECT_FALSE(state.at("bindingPrepared"));
  EXPECT_EQ(state.at("scope"), Value::object());
  EXPECT_EQ(state.at("tableIds"), Value::array());
  EXPECT_TRUE(state.at("ownerId").is_null());
  EXPECT_TRUE(state.at("bindingError").is_null());
  EXPECT_EQ(state.at("wireVersion"), 1);

  EXPECT_EQ(
      refusal([&] {
        binding.login({{"email", kOwner}, {"password", "otra"}});
      }),
      std::make_pair(409, std::string("No se pudo iniciar sesión con la cuenta del negocio")));
  EXPECT_EQ(refusal([&] { binding.login({{"wireVersion", "2"}}); }).first, 422);

  // Credentials alone bind nothing: with three businesses to choose from, the answer only lists
  // them and machine.json is not yet written.
  state = binding.login({{"wireVersion", 2}, {"email", kOwner}, {"password", kPassword}});
  EXPECT_EQ(state.at("wireVersion"), 2);
  ASSERT_EQ(state.at("businessChoices").size(), 3u);
  EXPECT_EQ(state.at("businessChoices")[0].at("name"), "Club Norte");
  EXPECT_TRUE(state.at("needsBusinessSelection"));
  EXPECT_FALSE(std::filesystem::exists(identity_folder() / "machine.json"));

  const Value club_sur = state.at("businessChoices")[1].at("id");
  // No password goes with this step, so it works only because the binding still holds the sign-in
  // of the call before. The address is accepted in capitals too.
  state = binding.login(
      {{"wireVersion", 2}, {"email", "DUENO@campo.korvane.test"}, {"pilotId", club_sur}});
  ASSERT_EQ(state.at("tableChoices").size(), 2u);
  EXPECT_TRUE(state.at("needsTableSelection"));
  EXPECT_EQ(state.at("chosenBusiness"), (Value{{"id", club_sur}, {"name", "Club Sur"}}));
  const Value table = state.at("tableChoices")[1].at("id");

  Value choice = {{"wireVersion", 2},
                  {"email", kOwner},
                  {"pilotId", club_sur},
                  {"tableId", table},
                  {"protection", "TPM"}};
  // The same choice is sent three times with one more value corrected each time. A refusal must
  // not end the sign-in, as none of these calls carries a password.
  EXPECT_EQ(refusal([&] { binding.login(choice); }),
            std::make_pair(422, std::string("Confirma la clave sin TPM o utiliza TPM")));
  choice["protection"] = "windows";
  choice["acceptWindows"] = "true";
  // Consent has to be the boolean true; the text "true" is refused like a missing one.
  EXPECT_EQ(refusal([&] { binding.login(choice); }).first, 422);
  choice["acceptWindows"] = true;
  state = binding.login(choice);
  EXPECT_TRUE(state.at("bindingPrepared"));
  EXPECT_EQ(state.at("businessName"), "Club Sur");
  EXPECT_EQ(state.at("tableIds"), Value::array({table}));
  EXPECT_EQ(state.at("scope").size(), 3u);
  // The binding is stored, but the running table takes it up only at the next start, and the
  // sign-in is over once it has served.
  EXPECT_TRUE(state.at("restartRequired"));
  EXPECT_FALSE(state.at("loggedIn"));
  const Value file =
      json::parse_strict(testing::read_file(identity_folder() / "field-binding.json"));
  // The sealed member stands alone, so no business or table id is stored beside it as a member of
  // its own.
  EXPECT_EQ(file.size(), 1u);
  EXPECT_TRUE(file.contains("sealed"));
  EXPECT_TRUE(std::filesystem::exists(identity_folder() / "machine.json"));
  EXPECT_TRUE(std::filesystem::exists(identity_folder() / "business-display.protected"));

  // What the next start reads.
  TableOwnerBinding restarted(store(), build_profile());
  // The profile is there as soon as the binding is constructed, without a login. The version sent
  // as wireVersion comes back in it as demoWireVersion.
  EXPECT_EQ(restarted.startup_profile()->at("tableIds"), Value::array({table}));
  EXPECT_EQ(restarted.startup_profile()->at("demoWireVersion"), 2);
  state = restarted.state();
  EXPECT_TRUE(state.at("bindingPrepared"));
  EXPECT_FALSE(state.at("restartRequired"));
  EXPECT_EQ(state.at("businessName"), "Club Sur");
}

TEST_F(TableOwnerBindingTest, RefusedBindingsLeaveNothingBehind) {
  shared_stand_in();
  TableOwnerBinding binding(store(), build_profile());
  const Value login = {{"email", testing::kSingle},
                       {"password", kPassword},
                       {"protection", "windows"},
                       {"acceptWindows", true}};
  shared_stand_in().control("/state", {{"bootstrap_stranger_key", true}});
  EXPECT_EQ(refusal([&] { binding.login(login); }),
            std::make_pair(
                502, std::string("No se pudo verificar la vinculación de prueba del negocio")));
  // The key flag is turned off in the same call, so the second refusal comes from the nonce alone.
  // Both answer 502, and only the message tells them apart.
  shared_stand_in().control("/state",
                            {{"bootstrap_stranger_key", false},
                             {"bootstrap_changes", {{"requestNonce", std::string(64, 'e')}}}});
  EXPECT_EQ(refusal([&] { binding.login(login); }),
            std::make_pair(502, std::string("Se rechazó la vinculación de prueba del negocio")));
  EXPECT_FALSE(std::filesystem::exists(identity_folder() / "field-binding.json"));
  EXPECT_FALSE(std::filesystem::exists(identity_folder() / "business-display.protected"));
  EXPECT_FALSE(binding.state().at("bindingPrepared"));
}

// An account with a single business: the table chooses it and names it, and
// the table step that sends it back needs no second password.
TEST_F(TableOwnerBindingTest, AOneBusinessOwnerChoosesOnlyTheTable) {
  shared_stand_in();
  TableOwnerBinding binding(store(), build_profile());
  Value state =
      binding.login({{"wireVersion", 2}, {"email", testing::kSingle}, {"password", kPassword}});
  EXPECT_FALSE(state.at("needsBusinessSelection"));
  EXPECT_TRUE(state.at("needsTableSelection"));
  ASSERT_EQ(state.at("tableChoices").size(), 1u);
  ASSERT_TRUE(state.at("chosenBusiness").is_object()) << state.dump();
  EXPECT_EQ(state.at("chosenBusiness").at("name"), "Club Único");
  // The argument is built from the previous answer before state is overwritten, so the ids read
  // here are still those of the first step.
  state = binding.login({{"wireVersion", 2},
                         {"email", testing::kSingle},
                         {"pilotId", state.at("chosenBusiness").at("id")},
                         {"tableId", state.at("tableChoices")[0].at("id")},
                         {"protection", "windows"},
                         {"acceptWindows", true}});
  EXPECT_TRUE(state.at("bindingPrepared"));
  EXPECT_EQ(state.at("businessName"), "Club Único");
  // A finished binding clears the pending choice; the business is then named by businessName only.
  EXPECT_TRUE(state.at("chosenBusiness").is_null());
}

// A login holds its lock while it waits on the services; the state answers
// meanwhile with what the table holds.
TEST_F(TableOwnerBindingTest, TheStateAnswersWhileALoginWaitsOnTheServices) {
  // The search below accepts any login request on record, so one from an earlier test would end
  // the wait too soon.
  shared_stand_in().control("/clear");
  // The login hangs for five seconds and then loses its connection. The state has to be asked for
  // and answered inside that time.
  shared_stand_in().control(
      "/script", {{"server", "platform"}, {"path", "login"}, {"delay_ms", 5000}, {"drop", true}});
  TableOwnerBinding binding(store(), build_profile());
  std::atomic<bool> login_ended = false;
  std::thread login([&] {
    // An exception leaving a thread's function would end the whole program, so the expected
    // refusal is caught here.
    refusal([&] { binding.login({{"email", kOwner}, {"password", kPassword}}); });
    login_ended = true;
  });
  const auto reached = [] {
    for (const Value& request : shared_stand_in().requests()) {
      if (request.value("server", "") == "platform" &&
          request.at("target").get<std::string>().find("login") != std::string::npos)
        return true;
    }
    return false;
  };
  const bool waiting = testing::eventually(reached);
  const Value during = binding.state();
  // Read before the join, after which it would be true in every case. The join in turn comes
  // before the ASSERT, which returns on failure and would destroy a thread still joinable.
  const bool ended_first = login_ended;
  login.join();
  ASSERT_TRUE(waiting) << "the login never reached the account platform";
  EXPECT_FALSE(ended_first);
  EXPECT_FALSE(during.at("loggedIn"));
  EXPECT_FALSE(during.at("bindingPrepared"));
  EXPECT_EQ(during.at("businessChoices"), Value::array());
}

TEST_F(TableOwnerBindingTest, ABindingOfAnotherInstallationIsShownNotFatal) {
  shared_stand_in();
  {
    // The inner scope ends this binding before the store it was given is reset.
    TableOwnerBinding binding(store(), build_profile());
    binding.login({{"email", testing::kSingle},
                   {"password", kPassword},
                   {"protection", "windows"},
                   {"acceptWindows", true}});
  }
  // The identifier made anew: the stored binding names another installation.
  store_.reset();
  std::filesystem::remove(temp_ / "data" / "identity" / "installation.json");
  TableOwnerBinding moved(store(), build_profile());
  // The constructor does not throw on the foreign binding: the table starts without a profile and
  // the reason is found in bindingError.
  EXPECT_FALSE(moved.startup_profile());
  const Value state = moved.state();
  EXPECT_FALSE(state.at("bindingPrepared"));
  EXPECT_EQ(state.at("bindingError"),
            "La vinculación pertenece a otro equipo. Conserva su identidad.");
}

}  // namespace
}  // namespace zivora::field_table
