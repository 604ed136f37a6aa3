// The field flavour of the installed program as the owner meets it: a table
// that signs the owner in at the central stand-in's account platform on its
// fixed ports, binds itself to the chosen business and table, keeps the
// binding across a restart, and refuses a binding copied from another
// installation without stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/http_client.h"
#include "common/json.h"
#include "platform/process.h"
#include "support/central/standin_process.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

using json::Value;

// The same value goes into the table's configuration and into each request. If they differed, the
// wait in start() would never see a 200.
constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";
constexpr const char* kOwner = "dueno@campo.korvane.test";
constexpr const char* kPassword = "clave-de-campo-1";

struct Answer {
  int status;
  Value body;
};

// Runs the table as a real process for as long as the object lives. Tables made in one home share
// its XDG folders, but each has its own folder, configuration and ports.
class FieldTable {
 public:
  // The table keeps its keys and seals in `home`, like one account does.
  FieldTable(const TempDir& home, const std::string& name)
      : folder_(home / name), home_(home.path()), port_(unused_port()), tls_port_(unused_port()) {
    std::filesystem::create_directories(folder_ / "data");
    // Written once and read again at each start, so a table that is stopped and started comes back
    // with the same ports and data.
    const Value config = {{"apiToken", kToken},
                          {"host", "127.0.0.1"},
                          {"port", port_},
                          {"replayPort", unused_port()},
                          {"tableId", "mesa-01"},
                          {"source", "testsrc"},
                          {"minimumFreeMB", 1},
                          {"desktopMode", true},
                          {"transmissionTlsPort", tls_port_},
                          {"dataDir", (folder_ / "data").string()}};
    write_file(folder_ / "config.json", config.dump());
    start();
  }
  // This also stops the process when a failed ASSERT leaves the test early.
  ~FieldTable() { stop(); }

  void start() {
    platform::SpawnOptions options;
    options.out = platform::Redirect::null();
    // Appending keeps the errors of the run before a restart, and the whole file is shown if the
    // table does not come up.
    options.err = platform::Redirect::append_to(folder_ / "err.txt");
    options.new_process_group = true;
    options.env_overrides = {{"XDG_DATA_HOME", (home_ / "share").string()},
                             {"XDG_CONFIG_HOME", (home_ / "config").string()}};
    process_ = std::make_unique<platform::Process>(
        platform::Process::spawn({ZIVORA_FIELD_PROGRAM, "--service", "recorder", "--config",
                                  (folder_ / "config.json").string()},
                                 options));
    ASSERT_TRUE(eventually([&] {
      // Until the table listens, the request throws. That counts as "not yet" and the poll goes
      // on.
      try {
        return get().status == 200;
      } catch (const std::exception&) {
        return false;
      }
    })) << read_file(folder_ / "err.txt");
  }
  void stop() {
    // After the reset a second call does nothing, so a test may stop the table itself and leave
    // the destructor to run later.
    if (process_) process_->stop(std::chrono::seconds(10));
    process_.reset();
  }

  Answer get() { return call("GET", "/api/v1/desktop/field-owner", std::nullopt); }
  Answer login(const Value& body) {
    return call("POST", "/api/v1/desktop/field-owner/login", body);
  }
  std::filesystem::path identity() const { return folder_ / "data" / "identity"; }
  // What the table's Center link says of its HTTPS: 503 without a link.
  Answer tls_info() { return call("GET", "/api/v1/obs-local/tls-info", std::nullopt); }
  std::uint16_t tls_port() const { return tls_port_; }

 private:
  Answer call(const std::string& method, const std::string& path,
              const std::optional<Value>& body) {
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.headers.add("Authorization", std::string("Bearer ") + kToken);
    // No body at all is different from a JSON null: a GET sends neither a Content-Type nor any
    // content.
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    request.timeout = std::chrono::seconds(30);
    const http::ClientResponse response = http::fetch(request);
    return {response.status, Value::parse(response.body)};
  }

  std::filesystem::path folder_;
  std::filesystem::path home_;
  std::uint16_t port_;
  std::uint16_t tls_port_;
  std::unique_ptr<platform::Process> process_;
};

TEST(FieldOwnerE2E, TheOwnerBindsATableThatKeepsItsBindingAndItsIdentity) {
  const CentralStandIn stand_in(ZIVORA_TEST_CENTRAL_PORT,
                                CentralStandIn::Platform{ZIVORA_TEST_PLATFORM_PORT});
  // Declared before the tables, so it is destroyed after them and their processes have stopped by
  // the time the folder goes.
  TempDir home;
  FieldTable table(home, "mesa");
  Answer answer = table.get();
  EXPECT_FALSE(answer.body.at("bindingPrepared"));
  EXPECT_EQ(answer.body.at("scope"), Value::object());
  EXPECT_EQ(answer.body.at("tableIds"), Value::array());
  EXPECT_TRUE(answer.body.at("ownerId").is_null());

  // The same wrong password is tried without and with wireVersion 2. Both end in 409, but only the
  // second explains the cause and carries the bracketed code.
  answer = table.login({{"email", kOwner}, {"password", "otra"}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body.at("error"), "No se pudo iniciar sesión con la cuenta del negocio");
  answer = table.login({{"wireVersion", 2}, {"email", kOwner}, {"password", "otra"}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body.at("error"),
            "El servidor rechazó el correo o la contraseña. Usa los mismos datos con los que "
            "entras al Panel y comprueba el teclado antes de repetir. [ACCESS-CREDENTIALS]");

  answer = table.login({{"wireVersion", 2}, {"email", kOwner}, {"password", kPassword}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  ASSERT_EQ(answer.body.at("businessChoices").size(), 3u);
  // Signing in is not binding: as long as no business and table are chosen, no machine record may
  // be written.
  EXPECT_FALSE(std::filesystem::exists(table.identity() / "machine.json"));
  const Value club_sur = answer.body.at("businessChoices")[1];
  EXPECT_EQ(club_sur.at("name"), "Club Sur");
  // The password is left out, as the login above still holds. Naming only the business brings its
  // tables.
  answer = table.login({{"wireVersion", 2}, {"email", kOwner}, {"pilotId", club_sur.at("id")}});
  ASSERT_EQ(answer.body.at("tableChoices").size(), 2u);
  // The second entry is taken for both the business and the table, so a program that simply took
  // the first would be caught.
  const Value mesa_2 = answer.body.at("tableChoices")[1];
  EXPECT_EQ(mesa_2.at("name"), "Mesa 2");
  Value choice = {{"wireVersion", 2},
                  {"email", kOwner},
                  {"pilotId", club_sur.at("id")},
                  {"tableId", mesa_2.at("id")},
                  {"protection", "TPM"}};
  answer = table.login(choice);
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body.at("error"), "Confirma la clave sin TPM o utiliza TPM");
  // The same choice is sent again with only the protection corrected, which shows that the 422 did
  // not end the login.
  choice["protection"] = "windows";
  choice["acceptWindows"] = true;
  answer = table.login(choice);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body.at("businessName"), "Club Sur");
  // Two tables were offered, and exactly the chosen one is bound.
  EXPECT_EQ(answer.body.at("tableIds"), Value::array({mesa_2.at("id")}));
  EXPECT_EQ(answer.body.at("scope").size(), 3u);
  // The binding is saved but not yet in use. After the restart below this has to be false while
  // bindingPrepared stays true.
  EXPECT_TRUE(answer.body.at("restartRequired"));
  const Value sealed = json::parse_strict(read_file(table.identity() / "field-binding.json"));
  EXPECT_EQ(sealed.size(), 1u);
  EXPECT_TRUE(sealed.contains("sealed"));
  EXPECT_TRUE(std::filesystem::exists(table.identity() / "business-display.protected"));

  // The old process has to be gone first, since the new one takes the same ports and data folder.
  table.stop();
  table.start();
  answer = table.get();
  EXPECT_TRUE(answer.body.at("bindingPrepared"));
  EXPECT_FALSE(answer.body.at("restartRequired"));
  EXPECT_EQ(answer.body.at("tableIds"), Value::array({mesa_2.at("id")}));
  // The bound table's Center link serves its HTTPS on loopback.
  answer = table.tls_info();
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body.at("address"), "https://127.0.0.1:" + std::to_string(table.tls_port()));

  // Copied with the identity's record into a fresh table, the binding names
  // another installation: the table runs on and says so.
  FieldTable fresh(home, "otra");
  // The first start lets the table make an identity of its own, and it must be stopped before its
  // files are replaced.
  fresh.stop();
  // Only these two files are copied, so whatever else `fresh` made for its identity stays its own.
  // Overwriting is allowed because copy_file otherwise fails on a file that is already there.
  for (const char* name : {"machine.json", "field-binding.json"}) {
    std::filesystem::copy_file(table.identity() / name, fresh.identity() / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // start() itself waits for a 200, so coming back from it without a failure already shows that
  // the foreign binding doesn't stop the table.
  fresh.start();
  answer = fresh.get();
  EXPECT_FALSE(answer.body.at("bindingPrepared"));
  EXPECT_EQ(answer.body.at("bindingError"),
            "La vinculación pertenece a otro equipo. Conserva su identidad.");
  // Nor does it speak for that business to a Center.
  EXPECT_EQ(fresh.tls_info().status, 503);
}

}  // namespace
}  // namespace zivora::testing
