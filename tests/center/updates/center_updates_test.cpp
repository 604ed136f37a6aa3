// The Center's update manager against the update source stand-in: its own
// settings file and product, the waiting installation, the periodic and
// automatic steps of its tick, and the hand-over at the exit.
#include "services/center/center_updates/center_updates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/random.h"
#include "contract/center_link/center_error.h"
#include "contract/identity/atomic_json.h"
#include "shared/updates/installer_package.h"
#include "support/temp_dir.h"
#include "support/updates/standin_process.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Flattens the outcome of a call into one string, so a single comparison covers the exception
// type, the status, the message and the absence of a code. No exception gives "", a CenterError
// gives "409 message" with " coded" added when it carries a code, and another std::exception gives
// "other: message". Anything else passes through and fails the test.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const center_link::CenterError& error) {
    return std::to_string(error.status) + " " + error.message + (error.code ? " coded" : "");
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
}

// Reads in binary so the bytes reach the parser unchanged. A file that cannot be opened comes
// through as empty text, so a missing file shows up as a parsing problem here.
json::Value read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return json::Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Every manager of a test works on the same data directory. Building a second one therefore acts
// like a new start of the Center: it meets the settings, the status record and the downloads the
// first one left.
class CenterUpdatesTest : public ::testing::Test {
 protected:
  CenterUpdatesTest() {
    installer = dir.path() / "installer.exe";
    // The random bytes give each test run a different installer hash. The temporary stream closes
    // at the end of the statement, so the file is complete on disk before a test publishes it.
    std::ofstream(installer, std::ios::binary) << "#!/bin/sh\nexit 0\n"
                                               << random_bytes(1000) << "\n"
                                               << updates::version_stamp("0.17.7");
  }

  // Each call returns a fresh set, so a test can change a field without touching another manager's
  // options. Passing false makes the manager act as a Center that is not compiled, which may not
  // install.
  updates::UpdateOptions options(bool compiled = true) const {
    updates::UpdateOptions options;
    options.profile = UpdateStandIn::profile(source.port());
    options.compiled = compiled;
    // A fixed 2^40 bytes, so the real disk has no say in a download. The cast has to come before
    // the shift: shifting a plain 32-bit int by 40 is undefined.
    options.free_space = [](const fs::path&) { return std::uintmax_t(1) << 40; };
    options.timings.fetch.retry_pause = 10ms;
    return options;
  }

  // The 2000 ms is how long after_exit waits for an operation still under way; the last test
  // builds its own manager to make that shorter.
  std::unique_ptr<center::CenterUpdates> manager(updates::UpdateOptions with) {
    return std::make_unique<center::CenterUpdates>(data, std::move(with),
                                                   center::CenterUpdatePlace{dir.path(), 2000ms});
  }

  // launch returns while the operation still runs on its thread. The join in between makes the
  // returned status the final one rather than a passing phase.
  json::Value run(center::CenterUpdates& updates, const std::string& operation) {
    updates.launch(operation);
    updates.join();
    return updates.status();
  }

  // Checked and downloaded: the phase "ready".
  void ready(center::CenterUpdates& updates, const std::string& version = "0.17.7") {
    source.publish_center(installer, version);
    // An ASSERT in a helper leaves the helper, not the test that called it. After a failure here
    // the test goes on, and its later expectations fail as well.
    ASSERT_EQ(run(updates, "check").at("phase"), "available");
    ASSERT_EQ(run(updates, "download").at("phase"), "ready");
  }

  // Declared before data, which is built from its path; members are initialised in this order and
  // destroyed in reverse, so the directory outlives the source.
  TempDir dir;
  fs::path data = dir.path() / "data";
  UpdateStandIn source;
  fs::path installer;
};

TEST_F(CenterUpdatesTest, AFreshCenterOffersItsPilotSourceWithoutWritingSettings) {
  auto updates = manager(options());
  const json::Value status = updates->status();
  EXPECT_EQ(status.at("phase"), "idle");
  EXPECT_EQ(status.at("version"), "0.17.6");
  EXPECT_EQ(status.at("edition"), "pilot-lan");
  EXPECT_EQ(status.at("manifestUrl"), source.center_manifest_url());
  EXPECT_EQ(status.at("channel"), "preview");
  EXPECT_EQ(status.at("automatic"), false);
  EXPECT_EQ(status.at("busyReason"), center::kCenterBusyReason);
  // Holds because the JSON value keeps insertion order: sorted by name, "version" would be the
  // last key instead of "product".
  EXPECT_EQ(std::prev(status.end()).key(), "product");
  EXPECT_EQ(status.at("product"), "KorvaneZivoraCenter");
  EXPECT_FALSE(fs::exists(data / "center-update-config.json"));

  // The base's refusals arrive as the Center's, without a code.
  EXPECT_EQ(refusal_of([&] {
              // The text "yes" is refused instead of being read as true. The call names no server
              // or channel, yet the answer is about the automatic switch.
              updates->configure({{"automatic", "yes"}});
            }),
            "422 Elige activar o desactivar las actualizaciones automáticas");
  EXPECT_EQ(
      refusal_of([&] {
        // The channel is the approved one, so the foreign URL alone is enough for the refusal.
        updates->configure({{"manifestUrl", "https://127.0.0.1:1/m.json"}, {"channel", "preview"}});
      }),
      "422 Conserva el servidor y canal aprobados para este piloto");
  EXPECT_EQ(refusal_of([&] { updates->cancel(); }),
            "409 Solo puedes cancelar una instalación pendiente");
  // Nothing has been downloaded either, so this also shows that the compiled check answers before
  // the one for a ready installer.
  EXPECT_EQ(refusal_of([&] { manager(options(false))->install(); }),
            "409 La instalación requiere el Centro compilado");
  // Checked again because the refused configure calls must leave no settings file behind.
  EXPECT_FALSE(fs::exists(data / "center-update-config.json"));
}

TEST_F(CenterUpdatesTest, StoredSettingsAndTheirPilotDefault) {
  struct Case {
    json::Value file;
    json::Value automatic;  // the status' automatic
    bool stays;             // the file's updates record stays in memory
  };
  // In turn: an empty record, a record with the switch alone, a file that is not an object, and a
  // full record with "true" as text plus foreign paths. The text counts as false in the status
  // while the record in memory keeps it as written.
  const std::vector<Case> cases = {
      {{{"updates", json::Value::object()}}, false, false},
      {{{"updates", {{"automatic", true}}}}, false, true},
      {json::Value::array({1, 2}), false, false},
      {{{"updates",
         {{"manifestUrl", source.center_manifest_url()},
          {"channel", "preview"},
          {"automatic", "true"}}},
        {"dataDir", "/elsewhere"},
        {"_configPath", "/elsewhere/x.json"}},
       false,
       true},
  };
  for (const Case& c : cases) {
    // Each round replaces the file of the round before and then builds a new manager, so no case
    // sees the settings of another.
    identity::atomic_json(data / "center-update-config.json", c.file);
    auto updates = manager(options());
    const json::Value status = updates->status();
    EXPECT_EQ(status.at("manifestUrl"), source.center_manifest_url()) << c.file;
    EXPECT_EQ(status.at("automatic"), c.automatic) << c.file;
    const json::Value config = *updates->settings_store().config();
    // Both paths come from the directory the manager was given. In the last case the file names
    // "/elsewhere" for them, and that must not win.
    EXPECT_EQ(config.at("dataDir"), fs::absolute(data).string());
    EXPECT_EQ(config.at("_configPath"), fs::absolute(data / "center-update-config.json").string());
    // For the cases marked false nothing is claimed about the record in memory; the status checks
    // above cover them.
    if (c.stays) {
      EXPECT_EQ(json::compact_canonical(config.at("updates")),
                json::compact_canonical(c.file.at("updates")));
    }
    EXPECT_EQ(updates->directory(), data / "updates");
  }
}

TEST_F(CenterUpdatesTest, CheckDownloadAndInstallWaitForTheExit) {
  auto updates = manager(options());
  updates->configure({{"manifestUrl", source.center_manifest_url()},
                      {"channel", "preview"},
                      {"automatic", false}});
  const json::Value file = read(data / "center-update-config.json");
  // The comparison is for the whole file, so an extra key fails it. The "_configPath" that the
  // configuration holds in memory must not be written out.
  EXPECT_EQ(file, json::Value({{"dataDir", fs::absolute(data).string()},
                               {"updates",
                                {{"automatic", false},
                                 {"channel", "preview"},
                                 {"manifestUrl", source.center_manifest_url()}}}}));
  ready(*updates);
  const json::Value waiting = updates->install();
  EXPECT_EQ(waiting.at("phase"), "waiting");
  EXPECT_EQ(waiting.at("message"),
            "Actualización verificada. Se instalará cuando pulses Salir en el Centro.");
  // Waiting is just a phase in the record; no sign of a started installation may exist before the
  // exit.
  EXPECT_FALSE(fs::exists(data / "updates" / "installing.json"));
  EXPECT_EQ(
      refusal_of([&] {
        updates->configure({{"manifestUrl", source.center_manifest_url()}, {"channel", "preview"}});
      }),
      "409 Termina o cancela la operación actual");
  // Cancelling goes back to "ready", not "available": the download is kept and can be scheduled
  // again without fetching it.
  EXPECT_EQ(updates->cancel().at("phase"), "ready");

  // A changed installer fails its check and leaves the phase.
  const fs::path stored = data / "updates" /
                          (read(data / "updates" / "manifest.json")
                               .at("payload")
                               .at("installer")
                               .at("sha256")
                               .get<std::string>() +
                           ".exe");
  // Opening for both reading and writing keeps the file from being truncated. The first byte
  // changes from "#" to "X" and the size stays the same, so a check of the size alone would miss
  // it.
  std::fstream(stored, std::ios::in | std::ios::out | std::ios::binary) << "X";
  // The prefix "other:" shows that this failure is not a CenterError and so has no status of its
  // own.
  EXPECT_EQ(refusal_of([&] { updates->install(); }),
            "other: El instalador fue modificado; vuelve a descargarlo");
  EXPECT_EQ(updates->status().at("phase"), "ready");
}

TEST_F(CenterUpdatesTest, InstallRefusesTheRunningVersionAndWaitsForADownload) {
  auto updates = manager(options());
  updates::UpdateOptions same = options();
  ready(*updates);
  // The first manager has left a verified 0.17.7 in the shared directory. A second one that itself
  // runs 0.17.7 finds it ready, and must refuse to install its own version again.
  same.version = "0.17.7";
  auto equal = manager(same);
  EXPECT_EQ(refusal_of([&] { equal->install(); }), "409 La versión ya está instalada");

  const json::Value published = source.publish_center(installer, "0.17.8");
  const std::string artifact = published.at("url").get<std::string>().substr(
      ("https://127.0.0.1:" + std::to_string(source.port())).size());
  // The slow installer keeps the operation running; it counts as running
  // from the moment launch returns.
  source.script(artifact, json::Value::array({{{"slowMs", 400}}}));
  updates->launch("apply");
  EXPECT_EQ(refusal_of([&] { updates->install(); }), "409 Espera a que termine la descarga");
  updates->join();
  // The "apply" thread schedules the installation itself.
  EXPECT_EQ(updates->status().at("phase"), "waiting");
}

TEST_F(CenterUpdatesTest, TickChecksOnScheduleAndFollowsTheAutomaticSettings) {
  updates::UpdateOptions with = options();
  double now = 1000;
  // The clock reads the local variable by reference, so the test moves time by adding to it. The
  // variable is declared before the manager and so outlives it.
  with.timings.clock = [&now] { return now; };
  with.timings.first_check = 30;
  auto updates = manager(with);
  source.publish_center(installer, "0.17.7");
  // The clock started at 1000 and the first check is due 30 s later, at 1030. This tick comes at
  // 1029.9, the next one at 1030.
  now += 29.9;
  updates->tick();
  updates->join();
  EXPECT_EQ(updates->status().at("phase"), "idle");  // not due yet
  now += 0.1;
  updates->tick();
  updates->join();
  EXPECT_EQ(updates->status().at("phase"), "available");
  // 21599 s is one second short of six hours. The unchanged phase also shows that no download
  // starts while the automatic switch is off.
  now += 21599;
  updates->tick();  // the next check is hours away; automatic is off
  updates->join();
  EXPECT_EQ(updates->status().at("phase"), "available");

  identity::atomic_json(data / "center-update-config.json",
                        {{"updates",
                          {{"manifestUrl", source.center_manifest_url()},
                           {"channel", "preview"},
                           {"automatic", true}}}});
  // Takes over the "available" phase left on disk. Each tick then moves one step: the first
  // downloads on a thread, hence the join, and the second schedules the installation within the
  // call itself.
  auto automatic = manager(options());
  automatic->tick();
  automatic->join();
  EXPECT_EQ(automatic->status().at("phase"), "ready");
  automatic->tick();
  EXPECT_EQ(automatic->status().at("phase"), "waiting");
  automatic->cancel();
  automatic->tick();
  EXPECT_EQ(automatic->status().at("phase"), "ready");  // cancelled version skipped

  // An installer that failed once is not fetched again by itself.
  const json::Value state = automatic->state();
  // Written under a manager that is still alive; the new manager below is the one that reads it.
  // Equal offered and failed hashes are what hold the download back, as the automatic switch is
  // still on in the settings file.
  identity::atomic_json(data / "updates" / "status.json",
                        {{"phase", "available"},
                         {"offeredInstallerSha256", state.at("offeredInstallerSha256")},
                         {"failedInstallerSha256", state.at("offeredInstallerSha256")}});
  auto failed = manager(options());
  failed->tick();
  failed->join();
  EXPECT_EQ(failed->status().at("phase"), "available");

  // Scheduling a version equal to the running one records the refusal.
  identity::atomic_json(data / "updates" / "status.json",
                        {{"phase", "ready"}, {"availableVersion", "0.17.7"}});
  updates::UpdateOptions same = options();
  same.version = "0.17.7";
  auto equal = manager(same);
  // A tick has no caller to answer, so the refusal that install would throw ends up in the record
  // as phase and message.
  equal->tick();
  EXPECT_EQ(equal->state().at("phase"), "error");
  EXPECT_EQ(equal->state().at("message"), "La versión ya está instalada");
}

TEST_F(CenterUpdatesTest, AfterExitInstallsOnlyAWaitingUpdateAndRecordsAFailedHandOver) {
  auto first = manager(options());
  ready(*first);
  first->after_exit(18950);  // ready: nothing happens
  EXPECT_EQ(first->state().at("phase"), "ready");
  first->install();

  updates::UpdateOptions with = options(false);
  // Makes a check due at once, so that the tick at the end has something to hold back.
  with.timings.first_check = 0;
  auto exiting = manager(with);
  ASSERT_EQ(exiting->state().at("phase"), "waiting");
  // The waiting phase was read from disk, so the hand-over goes ahead and fails for lack of a
  // compiled Center. The failure is recorded, not thrown, and comes before the installation record
  // or the recovery folder is created.
  exiting->after_exit(18950);
  EXPECT_EQ(exiting->state().at("phase"), "error");
  EXPECT_EQ(exiting->state().at("message"),
            "No se instaló la actualización: Requiere Centro compilado");
  EXPECT_FALSE(fs::exists(data / "updates" / "installing.json"));
  EXPECT_FALSE(fs::exists(data / "updates" / "recovery"));
  // Once exiting, a due check does nothing.
  exiting->tick();
  exiting->join();
  EXPECT_EQ(exiting->state().at("phase"), "error");
}

// A download still under way at the exit is not left to run on after its
// manager: the manager's end waits for it, and the record says how it ended
// before the end returns.
TEST_F(CenterUpdatesTest, ADownloadStillRunningAtTheExitEndsBeforeItsManager) {
  auto updates = std::make_unique<center::CenterUpdates>(
      data, options(), center::CenterUpdatePlace{dir.path(), 100ms});
  const json::Value published = source.publish_center(installer, "0.17.7");
  ASSERT_EQ(run(*updates, "check").at("phase"), "available");
  const std::string artifact = published.at("url").get<std::string>().substr(
      ("https://127.0.0.1:" + std::to_string(source.port())).size());
  // 3000 ms against a wait of 100 ms, so the download is certain to be running when after_exit
  // gives up on it.
  source.script(artifact, json::Value::array({{{"slowMs", 3000}}}));
  updates->launch("download");
  updates->after_exit(18950);  // waits its 100 ms and goes on
  EXPECT_EQ(updates->state().at("phase"), "downloading");
  // The destructor is the step under test. The outcome is read from the file afterwards, since
  // there is no manager left to ask.
  updates.reset();
  const json::Value status = read(data / "updates" / "status.json");
  EXPECT_EQ(status.at("phase"), "error") << status;
  EXPECT_EQ(status.at("message"),
            "No se pudo descargar el instalador. Se interrumpió la descarga; puedes reintentar "
            "[UPDATE-VALIDATION]");
}

}  // namespace
}  // namespace zivora::testing
