// The desktop routes of the media folder and retention, from outside over
// loopback.
#include "services/table/table_api/storage_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/loop_disk.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new object of this class for each test, so every test has its own server and
// data folder, and the policy revision starts at 0 again. Requests carry the administrator's
// bearer token.
class StorageRoutesTest : public ::testing::Test {
 protected:
  RawAnswer get(const std::string& path) {
    return table.send({.target = path, .headers = table.bearer()});
  }
  RawAnswer post(const std::string& path, const std::string& body) {
    http::Headers headers = table.bearer();
    headers.add("Content-Type", "application/json");
    return table.send({.method = "POST", .target = path, .headers = headers, .body = body});
  }
  RawAnswer post_json(const std::string& path, const json::Value& body) {
    return post(path, body.dump());
  }

  // The base configuration has no desktopMode, and without a true value the routes under test
  // answer 403.
  TableFixture table{json::Value{{"desktopMode", true}}};
};

// The guard is tried with the setting absent, with a Host that is not loopback, and with true and
// false values of several JSON types. A path that has no route also gets 403 while the guard is
// closed, so the guard answers before the route lookup; the 404 at the end shows the lookup once
// it is open.
TEST(StorageRoutesGuardTest, OnlyTheLocalDesktopReachesTheFamily) {
  TableFixture plain;
  for (const char* path :
       {"/api/v1/desktop/storage", "/api/v1/desktop/retention", "/api/v1/desktop/no-such-route"}) {
    const RawAnswer answer = plain.send({.target = path, .headers = plain.bearer()});
    EXPECT_EQ(answer.status, 403) << path;
    EXPECT_EQ(answer.json()["error"], "Solo disponible en la mini PC local") << path;
  }
  TableFixture desktop(json::Value{{"desktopMode", true}});
  // The connection still arrives over loopback and the token is right. Only the Host header names
  // another address, so that header alone is enough to be refused.
  const RawAnswer lan = desktop.send({.target = "/api/v1/desktop/storage",
                                      .host = "192.168.1.20:" + std::to_string(desktop.port()),
                                      .headers = desktop.bearer()});
  EXPECT_EQ(lan.status, 403);
  // Any true value opens the family, as it turns on the desktop's network.
  for (const json::Value& on : {json::Value(1), json::Value("sí")}) {
    TableFixture switched(json::Value{{"desktopMode", on}});
    EXPECT_EQ(
        switched.send({.target = "/api/v1/desktop/storage", .headers = switched.bearer()}).status,
        200)
        << on.dump();
  }
  // Zero, the empty string and null count as false, just like a missing setting.
  for (const json::Value& off : {json::Value(0), json::Value(""), json::Value(nullptr)}) {
    TableFixture switched(json::Value{{"desktopMode", off}});
    EXPECT_EQ(
        switched.send({.target = "/api/v1/desktop/storage", .headers = switched.bearer()}).status,
        403)
        << off.dump();
  }
  // Past the guard, a path or method of no route is not found.
  EXPECT_EQ(desktop.send({.target = "/api/v1/desktop/retention/save", .headers = desktop.bearer()})
                .status,
            404);
}

// Saving takes two steps: preview hands out a token for a proposal, and save wants that proposal
// again with the token and an explicit confirmation. The order of the steps matters, because the
// one successful save raises the revision from 0 to 1 and the later error rows rely on it.
TEST_F(StorageRoutesTest, PreviewThenSaveWithTheirExactAnswers) {
  RawAnswer status = get("/api/v1/desktop/retention");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["policy"]["revision"], 0);
  EXPECT_TRUE(status.json()["lastCleanup"].is_null());

  const json::Value proposal = {
      {"enabled", true}, {"days", 30}, {"dailyHours", 12}, {"revision", 0}};
  // The proposal is well formed and its revision is current, but it has neither token nor
  // confirmation, hence a conflict (409) and not invalid input (422).
  RawAnswer refused = post_json("/api/v1/desktop/retention/save", proposal);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"],
            "Revisa de nuevo la vista previa y confirma la eliminación permanente");

  const RawAnswer preview = post_json("/api/v1/desktop/retention/preview", proposal);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Nothing has been recorded in this new data folder, so the policy would delete no session.
  EXPECT_EQ(preview.json()["sessions"], 0);
  // The body starts as a copy of the proposal, so the values saved are the ones that were
  // previewed.
  json::Value body = proposal;
  body["previewToken"] = preview.json()["previewToken"];
  body["confirmPermanentDeletion"] = true;
  const RawAnswer saved = post_json("/api/v1/desktop/retention/save", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["revision"], 1);
  EXPECT_EQ(saved.json()["configured"], true);
  // The same token again: the revision moved on.
  EXPECT_EQ(post_json("/api/v1/desktop/retention/save", body).status, 409);

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // Malformed values give 422 and a revision that does not match gives 409, which is also what a
  // body without a revision gets. The save row names the current revision 1, so what is refused
  // there is the token, an object where the preview gave a usable value.
  const std::vector<Case> cases = {
      {"/api/v1/desktop/retention/preview", "[1]", 422, "Se requiere un objeto JSON"},
      {"/api/v1/desktop/retention/preview", R"({"enabled":"si"})", 422,
       "Elige el tipo de conservación y las horas de uso diario"},
      {"/api/v1/desktop/retention/preview", R"({"enabled":false})", 409,
       "La configuración cambió; vuelve a cargarla"},
      {"/api/v1/desktop/retention/save",
       R"({"enabled":true,"days":3,"revision":1,"previewToken":{}})", 422, "Solicitud inválida"},
      {"/api/v1/desktop/retention/estimate", R"({"dailyHours":25})", 422,
       "Las horas de uso deben estar entre 1 y 24"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(answer.json()["error"], c.error) << c.path << " " << c.body;
  }
  // An estimate without hours is the plain status.
  const RawAnswer estimate =
      post("/api/v1/desktop/retention/estimate", std::string(R"({"dailyHours":null})"));
  // A null dailyHours is accepted and the answer carries 12, the same hours that were saved above;
  // the request with 6 shows that given hours replace them.
  EXPECT_EQ(estimate.json()["recommendation"]["dailyHours"], 12);
  EXPECT_EQ(post("/api/v1/desktop/retention/estimate", std::string(R"({"dailyHours":6})"))
                .json()["recommendation"]["dailyHours"],
            6);
}

TEST_F(StorageRoutesTest, TheMediaFolderStatusAndSave) {
  const RawAnswer status = get("/api/v1/desktop/storage");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["canChange"], true);
  // The fixture's configuration has no file to write.
  const fs::path folder = fs::canonical(table.dir().path()) / "videos";
  // The folder is built on a canonical parent, so that the saved directory can be compared as text
  // even if the temporary path runs through a symbolic link. Only the parent is resolved, since
  // fs::canonical fails on a path that does not exist.
  const RawAnswer refused =
      post_json("/api/v1/desktop/storage/save", json::Value({{"directory", folder.string()}}));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Este servicio no tiene configuración editable");
  // The same request succeeds after this change without a restart, so the save route looks at the
  // configuration as it stands when the request comes in.
  table.store().update_config([&](json::Value& config) {
    config["_configPath"] = (table.dir().path() / "config.json").string();
  });
  const RawAnswer saved =
      post_json("/api/v1/desktop/storage/save", json::Value({{"directory", folder.string()}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["saved"], true);
  EXPECT_EQ(saved.json()["directory"], folder.string());
}

// The videos folder chosen on a drive as the storage page chooses it: once
// the drive is unmounted, its mount point left behind, the folder is not
// available and a start says the drive is missing, writing nothing there.
TEST(StorageDriveTest, AFolderChosenOnADriveIsMissingOnceTheDriveIsUnmounted) {
  std::string why;
  // This has to come before the mount and before the server starts: on Linux a new thread inherits
  // the mount namespace of its creator, so the server's threads see the drive too. Where the
  // system refuses the namespace, the test is skipped with the reason.
  if (!enter_private_mount_namespace(why)) GTEST_SKIP() << why;
  // Declared before the drive and so destroyed after it, because the image file and the mount
  // point both lie inside this folder.
  const TempDir place;
  // A USB drive as the table PC sees one: the mount table lists it as a
  // local drive, and unmounting leaves its folder behind, as fstab and
  // udisks leave a mount point.
  std::optional<LoopDisk> drive =
      LoopDisk::mount(place / "usb.img", fs::canonical(place.path()) / "usb", 64u << 20, why);
  if (!drive) GTEST_SKIP() << why;
  // The system's own mount table, in which the drive is a local disk.
  TableFixture table(json::Value{{"desktopMode", true}},
                     [](sessions::StoreOptions& options) { options.mounts = {}; });
  table.store().update_config([&](json::Value& config) {
    config["_configPath"] = (table.dir().path() / "config.json").string();
  });
  http::Headers headers = table.bearer();
  headers.add("Content-Type", "application/json");
  const fs::path folder = drive->folder() / "videos";
  const RawAnswer saved =
      table.send({.method = "POST",
                  .target = "/api/v1/desktop/storage/save",
                  .headers = headers,
                  .body = json::Value({{"directory", folder.string()}}).dump()});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The baseline for the check after the unmount: the same folder is available while the drive is
  // mounted.
  EXPECT_EQ(saved.json()["available"], true);

  // The server keeps running, and no save or restart follows, so the next status request has to
  // notice the loss by itself.
  drive->unmount();
  EXPECT_EQ(table.send({.target = "/api/v1/desktop/storage", .headers = table.bearer()})
                .json()["available"],
            false);
  headers.add("Idempotency-Key", "sin-unidad");
  const json::Value body = {{"externalInstallationId", "inst-1"},
                            {"branchId", "sucursal-1"},
                            {"pointId", "punto-1"},
                            {"accountId", "cuenta-1"},
                            {"occupancyId", "sin-unidad"}};
  const RawAnswer started = table.send({.method = "POST",
                                        .target = "/api/v1/tables/mesa-01/sessions",
                                        .headers = headers,
                                        .body = body.dump()});
  // The start request itself is answered with 200. The failure is reported in the session it
  // returns, with the 503 only as part of the error text.
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["status"], "failed");
  EXPECT_EQ(started.json()["error"],
            "503: Unidad de videos no disponible; reconéctala para recuperar la grabación");
  // After the unmount this path is an ordinary folder on the disk below, where a write would
  // succeed and land on the wrong drive. An empty folder proves that not even the videos folder
  // was created again.
  EXPECT_TRUE(fs::is_empty(drive->folder()));
}

}  // namespace
}  // namespace zivora::testing

namespace zivora::testing {
namespace {

// Desktop mode is on and the requests are local, so the 403 of the desktop guard does not come
// into play. Reading the state, logging in and logging out all have to give the same 404 and
// message.
TEST(FieldOwnerRoutesTest, AreRefusedInABuildWithoutTheFieldProfile) {
  TableFixture desktop(json::Value{{"desktopMode", true}});
  const auto bearer = desktop.bearer();
  http::Headers json_bearer = bearer;
  json_bearer.add("Content-Type", "application/json");
  const std::vector<RawAnswer> answers = {
      desktop.send({.target = "/api/v1/desktop/field-owner", .headers = bearer}),
      desktop.send({.method = "POST",
                    .target = "/api/v1/desktop/field-owner/login",
                    .headers = json_bearer,
                    .body = R"({"email":"dueno@campo.korvane.test","password":"x"})"}),
      desktop.send({.method = "POST",
                    .target = "/api/v1/desktop/field-owner/logout",
                    .headers = json_bearer,
                    .body = "{}"})};
  for (const RawAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.json()["error"], "Vinculación de negocio no disponible en esta edición");
  }
}

}  // namespace
}  // namespace zivora::testing
