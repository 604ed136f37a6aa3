// The Center updating itself as the operator lives it, with real programs:
// the installed test flavour run as the Center, an update published by the
// update source stand-in, checked, downloaded and scheduled through the
// Center's API, the operator's exit, and the worker that installs the next
// flavour or, when the installer fails, brings the old Center back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/http_client.h"
#include "common/json.h"
#include "contract/center_protect/center_protect.h"
#include "contract/identity/file_lock.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "support/center_control.h"
#include "support/center_update/center_programs.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/updates/standin_process.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// The log line that marks a Center as up. start_center polls center.log for it, and the first test
// also finds it in restart.log, so it has to match the program's text byte for byte.
constexpr const char* kReady = "Centro local listo; no se inició ninguna transmisión pública.";

// Lays out an old Center in `program`, its data in `data` and the program the installer copies in
// `next`, all in one temporary folder. A test publishes an installer, calls start_center, then
// schedule_and_quit, and from there follows the worker through the files it leaves, because the
// Center the test started has ended by then.
class CenterSelfUpdateEndToEnd : public ::testing::Test {
 protected:
  CenterSelfUpdateEndToEnd() {
    ::unsetenv("DISPLAY");
    fs::create_directories(data / "authority");
    write_file(data / "authority" / "state.json", "old accounts");
    center_program(program, ZIVORA_QA_UPDATES, center_marker(data, port));
    center_program(next, ZIVORA_QA_UPDATES_NEXT, "");
    // Written to the old program alone, so the failing case can tell by it that the old folder is
    // back.
    write_file(program / "web" / "old-only.txt", "old");
    // An old file that the installer replaces, with a mode of its own.
    ::chmod((program / "web" / "center.html").c_str(), 0640);
  }
  // schedule_and_quit empties `center`, so after a hand-over there is no process handle left to
  // stop. A Center started by the worker can then be found only by its port and is asked to end
  // through the program's own --stop.
  ~CenterSelfUpdateEndToEnd() override {
    if (center) center->stop(5s);
    // The Centers the worker started stop by themselves; one left over is
    // asked to.
    if (platform::loopback_port_answers(port, 200ms)) {
      platform::run({(program / "KorvaneZivoraCenter").string(), "--service", "center", "--stop",
                     "--data-dir", data.string(), "--port", std::to_string(port)},
                    20s);
    }
  }

  void start_center() {
    // The failing case starts a Center twice. Without this removal the ready line of the first
    // start would still be in the appended log and would end the second wait at once.
    fs::remove(dir / "center.log");
    platform::SpawnOptions options;
    options.out = platform::Redirect::append_to(dir / "center.log");
    // Both streams go to one file, so a start that fails shows its errors in the assertion's
    // message too.
    options.err = options.out;
    options.cwd = program;
    center = platform::Process::spawn(
        {(program / "KorvaneZivoraCenter").string(), "--service", "center", "--data-dir",
         data.string(), "--port", std::to_string(port), "--no-browser"},
        options);
    ASSERT_TRUE(eventually(
        [&] { return read_file(dir / "center.log").find(kReady) != std::string::npos; }, 30s))
        << read_file(dir / "center.log");
    // Read after the ready line, because the fixture writes no center.json itself. The stored
    // control value has to pass through protect before the API takes it as the token.
    token = center_protect::protect(
        Value::parse(read_file(data / "center.json")).at("control").get<std::string>(), true);
  }

  // Sends a request with the token from the latest start_center, which therefore has to come
  // first.
  http::ClientResponse call(const std::string& method, const std::string& path,
                            const Value& body = Value::object()) {
    http::ClientRequest request = center_control_request(
        method, "http://127.0.0.1:" + std::to_string(port) + path, token, body);
    request.timeout = 10s;
    return http::fetch(request);
  }
  // A status other than 200 is recorded together with the action and the body, and the answer is
  // parsed either way, so callers can look at its message.
  Value updates(const std::string& action, const Value& body = Value::object()) {
    const http::ClientResponse answer = call("POST", "/api/updates/" + action, body);
    EXPECT_EQ(answer.status, 200) << action << " " << answer.body;
    return Value::parse(answer.body);
  }
  // Asks the Center afresh on each call, which is what lets the waits below poll it.
  std::string phase() {
    return Value::parse(call("GET", "/api/updates").body).at("phase").get<std::string>();
  }

  // Configured, checked, downloaded and waiting for the exit; then the exit.
  void schedule_and_quit() {
    updates("configure", {{"manifestUrl", source.center_manifest_url()},
                          {"channel", "preview"},
                          {"automatic", false}});
    updates("check");
    // The phase is awaited before the next request, as the download needs the result of the check
    // and the install needs the finished download.
    ASSERT_TRUE(eventually([&] { return phase() == "available"; })) << phase();
    updates("download");
    ASSERT_TRUE(eventually([&] { return phase() == "ready"; })) << phase();
    EXPECT_EQ(updates("install").at("message"),
              "Actualización verificada. Se instalará cuando pulses Salir en el Centro.");
    EXPECT_EQ(call("POST", "/api/quit").status, 200);
    EXPECT_EQ(center->wait_for(30s), std::optional<int>(0));
    // Dropping the handle of the ended process keeps the destructor from stopping it again and
    // leaves room for a second start_center.
    center.reset();
  }

  // Read from the disk and not through the API, since the worker writes its result while the
  // Center the test started is gone.
  Value status() { return Value::parse(read_file(data / "updates" / "status.json")); }
  // The existence check comes first so that status() is not asked for a file that is not there
  // yet, and the default for `phase` makes a status without one count as not ended.
  bool ended(const std::string& wanted) {
    return fs::exists(data / "updates" / "status.json") &&
           status().value("phase", std::string()) == wanted;
  }
  // Returns the first entry found, which is enough because a test schedules one update and so
  // leaves one copy. The recovery folder has to exist already, or the iterator throws.
  fs::path recovery() {
    for (const auto& entry : fs::directory_iterator(data / "updates" / "recovery"))
      return entry.path();
    return {};
  }

  TempDir dir;
  fs::path data = dir / "datos";
  fs::path program = dir / "programa";
  fs::path next = dir / "siguiente";
  fs::path arguments = dir / "arguments.txt";
  // The same number goes into the installation marker, the command line and the request addresses,
  // and the update is refused when the marker and the running Center disagree on it.
  std::uint16_t port = unused_port();
  UpdateStandIn source{UpdateStandIn::anchored_port()};
  std::optional<platform::Process> center;
  std::string token;
};

TEST_F(CenterSelfUpdateEndToEnd, TheNextCenterIsInstalledAtTheExit) {
  // The script logs its arguments to `arguments` and copies `next` over the installed program. It
  // is published before the Center starts, so the check finds it.
  source.publish_center(
      center_installer(dir / "installer", "0.17.7", arguments, copies_program(next)), "0.17.7");
  start_center();
  schedule_and_quit();
  const Value settings = Value::parse(read_file(data / "center-update-config.json"));
  EXPECT_TRUE(settings.contains("dataDir"));
  EXPECT_TRUE(settings.contains("updates"));

  // The minute covers the worker's whole run: the backup, the installer and the check of the
  // restarted Center. On a timeout the worker's own log is printed.
  ASSERT_TRUE(eventually([&] { return ended("current"); }, 60s))
      << read_file(data / "updates" / "worker.log");
  const Value after = status();
  EXPECT_EQ(after.at("installedVersion"), "0.17.7");
  EXPECT_EQ(after.at("message"), "Centro actualizado correctamente");
  // The request goes right after the status that says why.
  EXPECT_TRUE(eventually([&] { return !fs::exists(data / "updates" / "installing.json"); }));

  const fs::path copy = recovery();
  // A UUID written as hex without dashes: 128 bits at 4 bits a digit make 32 characters.
  EXPECT_EQ(copy.filename().string().size(), 32u);
  const Value job = Value::parse(read_file(copy / "center-update-job.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : job.items()) keys.push_back(key);
  // The order is checked as well as the names: the job is written with its keys sorted.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"dataDir", "installDir", "manifest", "port", "product"}));
  // The first line is the installer's own path, in the updates folder two levels above the copy
  // and named by its hash. Two places follow /S: the first is /NOREGISTRY if the marker sets
  // NoRegistry=1, the second /NOSHORTCUTS if it sets NoShortcuts=1, and /CENTERUPDATE stands where
  // a key is not set. This marker sets neither, hence the word twice.
  EXPECT_EQ(read_file(arguments),
            copy.parent_path().parent_path().string() + "/" +
                after.at("offeredInstallerSha256").get<std::string>() +
                ".exe\n/S\n/CENTERUPDATE\n/CENTERUPDATE\n/CENTERPORT=" + std::to_string(port) +
                "\n/DATADIR=" + data.string() + "\n/D=" + program.string() + "\n");
  for (const char* saved : {"center.json", "center-update-config.json", "authority/state.json"})
    EXPECT_TRUE(fs::exists(copy / "saved-center-data" / saved)) << saved;
  // The restarted Center answered the new version, then ended by itself.
  EXPECT_NE(read_file(data / "updates" / "restart.log").find(kReady), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !platform::loopback_port_answers(port, 200ms); }));
}

// The base constructor has already laid out the program, so this one replaces its marker with one
// that sets both keys, and the installer's two optional places change with it.
class FailingInstaller : public CenterSelfUpdateEndToEnd {
 protected:
  FailingInstaller() {
    write_file(program / "install-owner-center.ini",
               center_marker(data, port, "NoRegistry=1\nNoShortcuts=1\n"));
  }
};

TEST_F(FailingInstaller, TheOldCenterComesBackWithItsFilesAndSettings) {
  // The script fails as late as it can: the new program is copied, the settings are overwritten
  // and an account file is added before it exits with 2. The recovery therefore has real changes
  // to undo.
  const Value published = source.publish_center(
      center_installer(dir / "installer", "0.17.7", arguments,
                       copies_program(next) +
                           "\necho changed > \"$datadir/center-update-config.json\"" +
                           "\necho new > \"$datadir/authority/new.json\"\nexit 2"),
      "0.17.7");
  // Taken before anything runs, so the comparison at the end shows that the recovery restores the
  // file's time and not just its bytes.
  const fs::file_time_type page_time = fs::last_write_time(program / "web" / "center.html");
  start_center();
  schedule_and_quit();

  ASSERT_TRUE(eventually([&] { return ended("error"); }, 60s))
      << read_file(data / "updates" / "worker.log");
  const Value after = status();
  EXPECT_EQ(after.at("message"), "Se recuperó el Centro anterior.");
  // The hash of the refused installer is kept in the status, which ties the failure to this one
  // publication.
  EXPECT_EQ(after.at("failedInstallerSha256"), published.at("sha256"));
  EXPECT_EQ(after.at("recoveryFolder"), recovery().string());
  // The request goes right after the status that says why.
  EXPECT_TRUE(eventually([&] { return !fs::exists(data / "updates" / "installing.json"); }));
  // Both keys are set in this marker, so neither of the two places holds /CENTERUPDATE.
  EXPECT_NE(read_file(arguments).find("/S\n/NOREGISTRY\n/NOSHORTCUTS\n/CENTERPORT="),
            std::string::npos);
  EXPECT_NE(read_file(data / "updates" / "worker.log").find("El instalador del Centro falló"),
            std::string::npos);
  // The old program and settings (as the job saved them before the
  // installer ran) are back; the accounts stay as left.
  EXPECT_EQ(read_file(data / "center-update-config.json"),
            read_file(recovery() / "saved-center-data" / "center-update-config.json"));
  // The equality above would also hold if the backup had been taken after the installer ran, with
  // "changed" on both sides. This line rules that out.
  EXPECT_NE(read_file(data / "center-update-config.json"), "changed\n");
  EXPECT_EQ(read_file(data / "authority" / "new.json"), "new\n");
  EXPECT_EQ(fs::last_write_time(program / "web" / "center.html"), page_time);
  EXPECT_TRUE(fs::exists(program / "web" / "old-only.txt"));
  struct stat mode {};
  ::stat((program / "web" / "center.html").c_str(), &mode);
  // The mask drops the file type bits. 0640 is the mode the fixture set, which a plain rewrite of
  // the page would not be sure to give.
  EXPECT_EQ(mode.st_mode & 0777, 0640u);
  // The old Center the worker started for its check ends by itself.
  { const auto ended = identity::file_lock(data / "center.lock", 30s); }

  // The old Center starts again as usual and shows the failure.
  start_center();
  // Nothing was checked or configured since this start, so the phase shown comes from the status
  // the worker left on the disk.
  const Value shown = Value::parse(call("GET", "/api/updates").body);
  EXPECT_EQ(shown.at("version"), "0.17.6");
  EXPECT_EQ(shown.at("phase"), "error");
}

// The delivered program, which is not the installed one: it schedules
// nothing and its exit records why; its worker refuses what is not a job of
// this Center.
TEST(CenterUpdatesDelivered, AWaitingUpdateIsRefusedAtTheExitAndJobsAreChecked) {
  TempDir dir;
  const fs::path data = dir / "datos";
  const std::uint16_t port = unused_port();
  // Written by hand before the start, because this program cannot get to a waiting update through
  // its API. The Center finds it as if an earlier run had scheduled it.
  write_file(data / "updates" / "status.json",
             Value({{"phase", "waiting"}, {"availableVersion", "0.17.7"}, {"notes", "n"}}).dump());
  platform::SpawnOptions options;
  options.out = platform::Redirect::append_to(dir / "center.log");
  options.err = options.out;
  platform::Process center =
      platform::Process::spawn({ZIVORA_DELIVERED_PROGRAM, "--service", "center", "--data-dir",
                                data.string(), "--port", std::to_string(port), "--no-browser"},
                               options);
  ASSERT_TRUE(eventually(
      [&] { return read_file(dir / "center.log").find(kReady) != std::string::npos; }, 30s));
  const std::string token = center_protect::protect(
      Value::parse(read_file(data / "center.json")).at("control").get<std::string>(), true);
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/updates";
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = std::chrono::seconds(30);
  const http::ClientResponse shown = http::fetch(request);
  ASSERT_EQ(shown.status, 200);
  const Value answer = Value::parse(shown.body);
  // The position is checked, not just the presence: `product` has to be the last key of the
  // answer.
  EXPECT_EQ(std::prev(answer.end()).key(), "product");
  EXPECT_EQ(answer.at("phase"), "unconfigured");  // this build names no update source
  EXPECT_EQ(answer.at("busyReason"),
            "Se instalará al salir del Centro, después de finalizar sus grabaciones.");
  // The same request object is reused for the two POSTs, which add the Center's own header and a
  // JSON content type to the bearer token. For the quit only the address changes.
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/updates/install";
  request.headers.add("X-Zivora-Center", "1");
  request.headers.add("Content-Type", "application/json");
  request.body = "{}";
  const http::ClientResponse install = http::fetch(request);
  EXPECT_EQ(install.status, 409);
  EXPECT_EQ(Value::parse(install.body).at("error"), "La instalación requiere el Centro compilado");
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/quit";
  EXPECT_EQ(http::fetch(request).status, 200);
  EXPECT_EQ(center.wait_for(30s), std::optional<int>(0));

  const Value after = Value::parse(read_file(data / "updates" / "status.json"));
  EXPECT_EQ(after.at("phase"), "error");
  EXPECT_EQ(after.at("message"), "No se instaló la actualización: Requiere Centro compilado");
  // The notes were in the status before the exit, so the error is merged into the status and does
  // not replace it.
  EXPECT_EQ(after.at("notes"), "n");
  // The request goes right after the status that says why.
  EXPECT_TRUE(eventually([&] { return !fs::exists(data / "updates" / "installing.json"); }));
  // The refusal comes before any copy of the program is made.
  EXPECT_FALSE(fs::exists(data / "updates" / "recovery"));

  // The worker: --job is required; a job of another product is refused.
  const std::string before = read_file(data / "updates" / "status.json");
  // Exit code 2 stands for a wrong command line, while the job refused below gives 1.
  EXPECT_EQ(platform::run({ZIVORA_DELIVERED_PROGRAM, "--service", "center-update"}, 20s).exit_code,
            2);
  // The job lies below the recovery folder of the data folder it names, and another product is
  // named in it.
  const fs::path job = data / "updates" / "recovery" / "0123" / "center-update-job.json";
  write_file(job, Value({{"product", "X"},
                         {"dataDir", data.string()},
                         {"installDir", (dir / "programa").string()},
                         {"port", port},
                         {"manifest", Value::object()}})
                      .dump());
  const auto refused = platform::run(
      {ZIVORA_DELIVERED_PROGRAM, "--service", "center-update", "--job", job.string()}, 20s);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.stderr_tail.find("Trabajo del Centro inválido"), std::string::npos)
      << refused.stderr_tail;
  // Compared byte for byte: a refused job must leave the status of this data folder as it was.
  EXPECT_EQ(read_file(data / "updates" / "status.json"), before);
}

}  // namespace
}  // namespace zivora::testing
