// The update worker's own files and checks on real folders: the merged
// status, the identity of a running worker and the proof that the table has
// ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/http_server.h"
#include "common/sqlite.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "platform/kiosk_windows.h"
#include "platform/process.h"
#include "services/desktop/host_supervisor.h"
#include "services/update_worker/worker_job.h"
#include "shared/updates/update_files.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/message_of.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_worker::write_status;

// Runs the worker's file and process checks against real folders, processes, locks, ports and
// databases, and reads back the JSON they leave. The configuration's own path decides where the
// updates folder lies, so each test gets a separate one from its temporary folder. The worker's
// record is compared with a live process, the table's end is proved by a free lock, a free port
// and no pending session, and a refused hand-over must leave a status and a log. Several tests
// build on the files left by their earlier steps, so the order of the steps matters.
json::Value read_json_file(const fs::path& path) { return json::parse_strict(read_file(path)); }

TEST(WorkerStatus, MergesIntoWhateverTheFileHolds) {
  TempDir dir;
  write_status(dir.path(), {{"phase", "installing"}, {"message", "a"}});
  write_status(dir.path(), {{"phase", "current"}, {"installedVersion", "0.17.7"}});
  // The whole text is compared, so this also fixes the form: sorted keys and no spaces. "message"
  // comes from the first write and survives the second, while "phase" is replaced.
  EXPECT_EQ(read_file(dir / "status.json"),
            R"({"installedVersion":"0.17.7","message":"a","phase":"current"})");
  // One text does not parse and the other parses to an array; neither can be merged into, so the
  // new fields alone become the file.
  for (const char* broken : {"not json", "[1, 2]"}) {
    write_file(dir / "status.json", broken);
    write_status(dir.path(), {{"phase", "error"}});
    EXPECT_EQ(read_file(dir / "status.json"), R"({"phase":"error"})");
  }
}

// A process that runs as the table's executable: a copy of sleep under
// the program's name.
class NamedProcess {
 public:
  // The executable is copied, not linked, so that the running process has a path ending in the
  // program's name. It ends by itself after 30 seconds if nothing stops it.
  explicit NamedProcess(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / updates::kProgramName);
    platform::SpawnOptions options;
    options.new_process_group = true;
    process_ = platform::Process::spawn({(folder / updates::kProgramName).string(), "30"}, options);
  }
  // No grace period: the process has nothing to save, and waiting for it would slow the test.
  ~NamedProcess() { process_.stop(0ms); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process_.pid()); }

 private:
  platform::Process process_;
};

TEST(WorkerActive, OnlyTheSameLiveProcessCounts) {
  TempDir dir;
  const json::Value config = {{"_configPath", (dir / "config.json").string()}};
  // With no record written yet the answer is a plain false, not an error.
  EXPECT_FALSE(updates::worker_active(config));

  NamedProcess worker(dir / "program");
  std::optional<platform::ProcessIdentity> live;
  // The identity may not be readable under the program's name straight after the spawn, so it is
  // polled. The last value found stays in "live", and the records below are built from it.
  ASSERT_TRUE(eventually([&] {
    live = platform::process_identity(worker.pid(), updates::kProgramName);
    return live.has_value();
  }));
  const json::Value record = {{"pid", live->pid}, {"created", live->created}, {"path", live->path}};
  // Changes or adds one field on a copy of the good record, so each case differs from the accepted
  // one in a single point.
  const auto with = [&](const char* key, json::Value value) {
    json::Value changed = record;
    changed[key] = std::move(value);
    return changed;
  };
  // The types count as well as the values: the right number as a string is refused, and so is a
  // record with a field too many. A start time off by one means another process that got the same
  // number.
  const std::vector<std::pair<json::Value, bool>> cases = {
      {record, true},
      {with("pid", std::to_string(live->pid)), false},
      {with("pid", true), false},
      {with("pid", live->pid + 0.5), false},
      {with("pid", nullptr), false},
      {with("created", live->created + 1), false},
      {with("path", live->path + "-other"), false},
      {with("extra", 1), false},
      {json::Value::array(), false},
  };
  for (const auto& [saved, active] : cases) {
    SCOPED_TRACE(saved.dump());
    // As the worker writes it: keys sorted.
    write_file(dir / "updates" / "worker-active.json", json::compact_canonical(saved));
    EXPECT_EQ(updates::worker_active(config), active);
  }
  // Another executable under the same number is not the worker.
  write_file(dir / "updates" / "worker-active.json", with("path", "/bin/sleep").dump());
  EXPECT_FALSE(updates::worker_active(config));
}

// A table's data folder with its database, on a port nobody uses yet.
class HostProofTest : public ::testing::Test {
 protected:
  HostProofTest() {
    port_ = unused_port();
    fs::create_directories(dir_ / "data");
    // Opening creates the database file, which the last step of the installation test removes on
    // purpose.
    database().exec("CREATE TABLE sessions (id TEXT, status TEXT)");
    config_ = {{"dataDir", (dir_ / "data").string()},
               {"port", port_},
               {"_configPath", (dir_ / "config.json").string()}};
    // Only the port is written here, without the data folder. The installer check reads this file
    // and not config_, so it must find "data" beside it by itself; the lock test below depends on
    // that.
    write_file(dir_ / "config.json", json::Value({{"port", port_}}).dump());
  }
  // Each call opens a connection of its own that ends with the statement using it, so none stays
  // open while the worker looks at the database.
  sqlite::Connection database() { return sqlite::Connection::open(dir_ / "data" / "zud.avorir"); }

  TempDir dir_;
  std::uint16_t port_ = 0;
  json::Value config_;
};

// Each obstacle is set up alone and removed before the next, so a refusal has one possible cause.
// A call with no expectation around it must simply return.
TEST_F(HostProofTest, HostLockPortAndLiveSessionsStopTheInstallation) {
  update_worker::wait_for_host(config_, 1s);
  // Sessions that ended, well or badly, do not hold the installation back; these rows stay in the
  // table for the rest of the test.
  for (const char* status : {"closed", "failed"})
    database().execute("INSERT INTO sessions VALUES ('a', ?)", std::string(status));
  update_worker::wait_for_host(config_, 1s);

  for (const char* status : {"starting", "recording", "closing", "interrupted"}) {
    // Removes the row of the round before, so each status is tried by itself.
    database().execute("DELETE FROM sessions WHERE id = 'live'");
    database().execute("INSERT INTO sessions VALUES ('live', ?)", std::string(status));
    EXPECT_EQ(message_of([&] { update_worker::wait_for_host(config_, 1s); }),
              "Hay una sesión pendiente; se canceló la instalación");
  }
  database().execute("DELETE FROM sessions WHERE id = 'live'");

  {
    // The server answers 404 to everything: whatever answers on the port counts as the table still
    // being open. It ends with this block, which frees the port for the next step.
    http::ServerOptions options;
    options.port = port_;
    http::Server anything(
        options, [](http::Request&, http::Response& response) { response.send(404, {}, ""); });
    anything.start();
    EXPECT_EQ(message_of([&] { update_worker::wait_for_host(config_, 1s); }),
              "El servidor sigue abierto; se canceló la instalación");
  }
  {
    const auto host = identity::file_lock(dir_ / "data" / "desktop-host.lock");
    // The lock is held for the whole block, so the 0.2 second wait has to run out.
    EXPECT_THROW(update_worker::wait_for_host(config_, 0.2s), identity::IdentityError);
  }
  fs::remove(dir_ / "data" / "zud.avorir");
  // A missing database is an error and is not taken as a table without sessions.
  EXPECT_THROW(update_worker::wait_for_host(config_, 1s), sqlite::Error);
}

// The check both throws and writes its answer to a file, so each step looks at the two. A refusal
// has four fields and a pass three, as only a refusal names an error type.
TEST_F(HostProofTest, InstallerCheckAnswersInItsFile) {
  const fs::path result = dir_ / "updates" / "installer-check.json";
  EXPECT_EQ(message_of([&] { update_worker::check_installation(dir_ / "config.json"); }),
            "No existe una actualización autorizada pendiente");
  json::Value answer = read_json_file(result);
  EXPECT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer.at("passed"), false);
  EXPECT_EQ(answer.at("errorType"), "UpdateError");
  EXPECT_EQ(answer.at("version"), "0.17.6");
  // With no authorized update the check refuses at once, without spending time on the host's lock.
  EXPECT_LT(answer.at("seconds").get<double>(), 1.0);

  // The presence of this file is enough to authorize the check; an empty object will do.
  write_file(dir_ / "updates" / "installing.json", "{}");
  {
    const auto host = identity::file_lock(dir_ / "data" / "desktop-host.lock");
    // The check's "no", in one line.
    EXPECT_EQ(message_of([&] { update_worker::check_installation(dir_ / "config.json", 0.3s); }),
              identity::kLockBusy);
    answer = read_json_file(result);
    EXPECT_EQ(answer.at("errorType"), "IdentityError");
    // The time reported includes the wait for the lock.
    EXPECT_GE(answer.at("seconds").get<double>(), 0.3);
  }
  update_worker::check_installation(dir_ / "config.json");
  answer = read_json_file(result);
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer.at("passed"), true);
  const double seconds = answer.at("seconds").get<double>();
  // Holds only if the value has at most three decimals: 0.0123 would come back as 0.012 and
  // differ.
  EXPECT_EQ(std::round(seconds * 1000) / 1000, seconds);
  // The check leaves the request in place, since the installation it belongs to is still to come.
  EXPECT_TRUE(fs::exists(dir_ / "updates" / "installing.json"));

  // A configuration that cannot be read leaves the last answer alone.
  write_file(dir_ / "config.json", "{");
  EXPECT_ANY_THROW(update_worker::check_installation(dir_ / "config.json"));
  // The answer compared is the pass from the step before, so a failure this early must not
  // overwrite it.
  EXPECT_EQ(read_json_file(result), answer);
}

// The launcher is passed in as a function, so the test decides whether it fails and counts how
// often it is reached.
TEST(HostHandOver, RefusedHandOverIsRecordedAndWithdrawn) {
  TempDir dir;
  const json::Value config = {{"_configPath", (dir / "config.json").string()}};
  const fs::path updates = dir / "updates";
  int launches = 0;
  const desktop::UpdateLauncher refusing = [&](const fs::path& config_path) {
    ++launches;
    EXPECT_EQ(config_path, dir / "config.json");
    throw updates::UpdateError("La versión del instalador no coincide con la publicación");
  };
  EXPECT_FALSE(desktop::hand_over_update(config, dir / "config.json", refusing));
  // Without request.json nothing is handed over and the launcher is not called.
  EXPECT_EQ(launches, 0);

  write_file(updates / "request.json", "{}");
  write_file(updates / "installing.json", "{}");
  write_file(updates / "status.json", R"({"availableVersion": "0.17.7", "phase": "installing"})");
  EXPECT_FALSE(desktop::hand_over_update(config, dir / "config.json", refusing));
  EXPECT_EQ(launches, 1);
  EXPECT_FALSE(fs::exists(updates / "request.json"));
  EXPECT_FALSE(fs::exists(updates / "installing.json"));
  EXPECT_NE(read_file(updates / "prepare.log").find("no coincide con la publicación"),
            std::string::npos);
  const json::Value status = read_json_file(updates / "status.json");
  EXPECT_EQ(status.at("phase"), "error");
  // Kept from the status written before the failure, so the error is merged into the file and does
  // not replace it.
  EXPECT_EQ(status.at("availableVersion"), "0.17.7");
  EXPECT_EQ(status.at("errorStage"), "prepare");
  // The message joins a fixed opening, the launcher's own error text and a code in brackets.
  EXPECT_EQ(status.at("message"),
            "No se pudo preparar la actualización. La versión del instalador no coincide con la "
            "publicación [UPDATE-VALIDATION]");

  // A second failure appends; a launch that works hands over.
  write_file(updates / "request.json", "{}");
  EXPECT_FALSE(desktop::hand_over_update(config, dir / "config.json", refusing));
  const std::string log = read_file(updates / "prepare.log");
  // The first and last places of the text differ only if it occurs more than once, which shows
  // that the log kept the earlier failure.
  EXPECT_NE(log.find("no coincide"), log.rfind("no coincide"));
  write_file(updates / "request.json", "{}");
  // A launcher that returns without throwing counts as success.
  EXPECT_TRUE(desktop::hand_over_update(config, dir / "config.json", [](const fs::path&) {}));
}

}  // namespace
}  // namespace zivora::testing
