// The hand-over at the Center's exit and the "center-update" worker, run in
// this process against stamped installer scripts, a scripted Center program
// and a Center stand-in on loopback: the checks of the installation and of
// the job, the installer's arguments, the backup, and the recovery of the
// old Center after each kind of failure.
#include "services/center/center_update_worker/center_update_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/http_server.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/file_lock.h"
#include "services/center/center_updates/center_update_launch.h"
#include "services/center/center_updates/center_updates.h"
#include "shared/program_install/preconditions.h"
#include "shared/update_launch/launcher.h"
#include "shared/updates/installer_package.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/message_of.h"
#include "support/temp_dir.h"
#include "support/updates/standin_process.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "control-token-of-the-test";

// A file that is missing or cannot be opened gives an empty string and no error, so a comparison
// fails with a readable difference instead of an exception.
std::string text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files below the folder with their bytes, but the entries at its top
// named in `beside`.
std::map<std::string, std::string> program_files(const fs::path& folder,
                                                 const std::set<std::string>& beside = {}) {
  // Maps each relative path to its content, so comparing two maps finds changed, missing and added
  // entries in one step.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(folder);
    // Looks at the first part of the path alone: "saved-center-data/center.json" would count under
    // "saved-center-data". Stopping the recursion keeps the walk from going into such a folder at
    // all.
    if (beside.contains(relative.begin()->string())) {
      it.disable_recursion_pending();
      continue;
    }
    // Folders get an entry of their own, so an empty folder left behind shows up as a difference
    // too.
    files[relative.string()] = it->is_regular_file() ? text(it->path()) : "<folder>";
  }
  return files;
}

// Gives mode 0744: the owner, as whom the test runs, can start the file and the others can only
// read it.
void executable(const fs::path& path, const std::string& content) {
  write_file(path, content);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Builds the marker that ties an installation to one data folder and one port. `extra` follows in
// the same [Owner] section and has to bring its own line ends.
std::string marker(const fs::path& data, int port, const std::string& extra = "") {
  return "[Owner]\nProduct=KorvaneZivoraCenter\nDataDir=" + data.string() +
         "\nPort=" + std::to_string(port) + "\n" + extra;
}

// Builds an old program, a new one and the data folder, and lets the worker run in the test's own
// process with its limits and hooks replaced. prepare leaves what a hand-over would leave,
// serve_when_started supplies a Center to check, and center::run is then called directly, so its
// exceptions reach the test.
class CenterUpdateWorkerTest : public ::testing::Test {
 protected:
  CenterUpdateWorkerTest() {
    fs::create_directories(data / "authority" / "keys");
    write_file(data / "center.json", json::Value({{"control", kToken}}).dump());
    write_file(data / "center-update-config.json", "{}");
    write_file(data / "authority" / "state.json", "old");
    write_file(data / "authority" / "keys" / "k.json", "key");
    // The old program: a scripted Center, its page and its version.
    executable(program / center::kCenterExe,
               "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n");
    write_file(program / "web" / "center.html", "old page");
    write_file(program / "version", "0.17.6");
    write_file(program / center::kCenterMarker, marker(data, port, "NoRegistry=1\n"));
    ::chmod((program / "web" / "center.html").c_str(), 0640);
    // A fixed time in 2001, far from the moment of the test, so a page that was merely written
    // again cannot pass for one whose time was restored.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (program / "web" / "center.html").c_str(), old_times, 0);
    // The new program the installer copies.
    fs::create_directories(next / "web");
    // The new program changes the page and the version and adds one file, so a recovery has to
    // restore old content and also remove what was not there before.
    write_file(next / "web" / "center.html", "new page");
    write_file(next / "web" / "added.js", "added");
    write_file(next / "version", "0.17.7");
    limits.profile = UpdateStandIn::profile(source.port());
    // Hands the stored value back unchanged, so the token in center.json is the one the worker
    // sends.
    limits.protect = [](std::string_view value, bool) { return std::string(value); };
    limits.center_lock = 2s;
    limits.center_lock_again = 2s;
    // Bounds for a loaded machine: the stand-in Center comes up on its own
    // thread once the program starts, and the scripted installers end at
    // once unless a case makes one hang.
    limits.stop = 30s;
    limits.installer = 60s;
    // With the pause below, 300 tries come to about 30 seconds of waiting: 300 times 100 ms.
    limits.health_tries = 300;
    limits.health_pause = 100ms;
  }

  // The flag goes down first, since both loops of the watcher run until it does. The join is
  // needed because destroying a thread that is still joinable ends the whole program, and
  // joinable() covers the cases that never started one or joined it themselves.
  ~CenterUpdateWorkerTest() override {
    watching = false;
    if (watcher.joinable()) watcher.join();
  }

  // A stamped installer script: logs its arguments, then runs `body`.
  fs::path installer(const std::string& body, const std::string& stamp = "0.17.7") {
    const fs::path file = dir.path() / "installer.exe";
    // The script truncates the argument log, so it shows the latest run alone. The empty `for`
    // loop leaves the last argument in `last`, and stripping its prefix turns "/D=/tmp/a/program"
    // into "/tmp/a/program". The `exit 0` in front of the stamp keeps the shell from reading the
    // stamp as commands, and a body may exit earlier with a code of its own.
    write_file(file, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + arguments.string() +
                         "'\nfor last; do :; done\ntarget=\"${last#/D=}\"\n" + body + "\nexit 0\n" +
                         updates::version_stamp(stamp));
    return file;
  }
  std::string copies(const fs::path& from) {
    // The "/." copies the contents of the folder and not the folder itself, so the files land
    // among the old ones and nothing old is removed.
    return "cp -R '" + from.string() + "/.' \"$target/\"";
  }

  // Publishes the installer and lays out what the hand-over leaves: the
  // downloaded installer, the recovery copy, its job and installing.json.
  fs::path prepare(const fs::path& file, const std::string& version = "0.17.7") {
    // Publishing comes first, because the hash it returns names the downloaded file and its
    // manifest goes into the job.
    const json::Value published = source.publish_center(file, version);
    const fs::path updates = data / "updates";
    fs::create_directories(updates);
    fs::copy_file(file, updates / (published.at("sha256").get<std::string>() + ".exe"));
    recovery = updates / "recovery" / uuid4_hex();
    // Copies the program as it is now, so a case has to put the old files in place before it calls
    // prepare, or the recovery would bring back the wrong state.
    update_launch::copy_program(program, recovery);
    const fs::path job = recovery / center::kCenterJob;
    // The data folder is written in its resolved form, so the cases compare with the resolved path
    // too when they check arguments and calls.
    identity::atomic_json(job, {{"product", "KorvaneZivoraCenter"},
                                {"installDir", program.string()},
                                {"dataDir", program_install::resolved(data).string()},
                                {"port", port},
                                {"manifest", published.at("manifest")}});
    identity::atomic_json(updates / "installing.json", {{"product", "KorvaneZivoraCenter"}});
    identity::atomic_json(updates / "status.json",
                          {{"phase", "installing"}, {"availableVersion", version}});
    sha256 = published.at("sha256").get<std::string>();
    return job;
  }

  // The Center stand-in comes up once the scripted program was first
  // started, and answers the version of the program folder as it is then.
  void serve_when_started() {
    watcher = std::thread([this] {
      while (watching && !fs::exists(calls)) std::this_thread::sleep_for(20ms);
      // A case that ends without starting the program gets here with the flag down, and no server
      // is opened for it.
      if (!watching) return;
      http::ServerOptions options;
      options.port = port;
      http::Server server(options, [this](http::Request& request, http::Response& response) {
        if (request.header("Authorization") != std::string("Bearer ") + kToken) {
          response.send(401, {{"Content-Type", "application/json"}}, "{}");
          return;
        }
        // The version is read for each request, so one server can play both Centers: it answers
        // 0.17.7 while the new files are in place and 0.17.6 once the old ones are back.
        const json::Value body = {{"version", text(program / "version")},
                                  {"product", "KorvaneZivoraCenter"}};
        response.send(200, {{"Content-Type", "application/json"}}, body.dump());
      });
      // The server is a local of this thread, so the loop below keeps it alive until the flag goes
      // down, and leaving the function closes it.
      server.start();
      while (watching) std::this_thread::sleep_for(20ms);
    });
  }

  json::Value status() const { return json::Value::parse(text(data / "updates" / "status.json")); }

  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path program = dir.path() / "program";
  fs::path next = dir.path() / "next";
  // The scripted Center appends one line with its arguments for each start. The cases read from it
  // whether and how the program was called, and the watcher takes its existence as the sign to
  // listen.
  fs::path calls = dir.path() / "calls.log";
  fs::path arguments = dir.path() / "arguments.txt";
  fs::path recovery;
  std::string sha256;
  std::uint16_t port = unused_port();
  UpdateStandIn source;
  center::CenterWorkerLimits limits;
  // Written by the test and read by the watcher thread, hence atomic.
  std::atomic<bool> watching{true};
  std::thread watcher;
};

TEST_F(CenterUpdateWorkerTest, OwnedChecksTheMarkerAgainstDataAndPort) {
  const updates::UpdateProfile profile = *limits.profile;
  // Differs from the real data folder by one capital letter. The two are separate folders on
  // Linux, so a comparison that ignored case would wrongly accept the marker that names this one.
  const fs::path other = dir.path() / "Data";
  fs::create_directories(other);
  struct Case {
    std::string marker;  // empty: no marker file
    std::string refusal;
  };
  // The product has to match as a whole and with its case: a longer name and a lower-case one are
  // both refused, the latter before its wrong port is looked at. A port of x1 or a key outside a
  // section makes the marker invalid instead of different. The last case is accepted: key names
  // may be written in any case, and a path ending in "/." still names the same folder.
  const std::vector<Case> cases = {
      {"", "No es una instalación del Centro"},
      {"[Owner]\nProduct=KorvaneZivoraCenterFieldPilot\n", "No es una instalación del Centro"},
      {"[Owner]\nProduct=korvanezivoracenter\nDataDir=" + data.string() + "\nPort=1\n",
       "No es una instalación del Centro"},
      {marker(other, port), "Perfil de instalación del Centro diferente"},
      {"[Owner]\nProduct=KorvaneZivoraCenter\nDataDir=" + data.string() + "\n",
       "Perfil de instalación del Centro diferente"},
      {marker(data, port + 1), "Perfil de instalación del Centro diferente"},
      {"[Owner]\nProduct=KorvaneZivoraCenter\nDataDir=" + data.string() + "\nPort=x1\n",
       "Marcador de instalación del Centro no válido."},
      {"Product=KorvaneZivoraCenter\n", "Marcador de instalación del Centro no válido."},
      {"[Owner]\nproduct=KorvaneZivoraCenter\nDATADIR=" + data.string() +
           "/.\nport=" + std::to_string(port) + "\n",
       ""},
  };
  for (const Case& c : cases) {
    // Removed first so that the case without a marker does not meet the fixture's own.
    fs::remove(program / center::kCenterMarker);
    if (!c.marker.empty()) write_file(program / center::kCenterMarker, c.marker);
    EXPECT_EQ(message_of([&] { center::owned(program, data, port, profile); }), c.refusal)
        << c.marker;
  }
}

TEST_F(CenterUpdateWorkerTest, ValidateRepeatsTheManifestAndInstallerChecks) {
  const updates::UpdateProfile profile = *limits.profile;
  struct Case {
    std::string published;
    std::string stamp;
    std::string refusal;
  };
  // The first case passes. The second offers 0.17.6, which is the version already installed, and
  // the third publishes 0.17.7 with an installer stamped 0.17.8, so the manifest and the file
  // disagree.
  const std::vector<Case> cases = {
      {"0.17.7", "0.17.7", ""},
      {"0.17.6", "0.17.6", "Versión anterior o ya instalada"},
      {"0.17.7", "0.17.8", "Versión del instalador diferente"},
  };
  for (const Case& c : cases) {
    // prepare copies the installer with copy_file, which fails if the target exists, so each case
    // starts without an updates folder.
    fs::remove_all(data / "updates");
    const json::Value job = json::Value::parse(text(prepare(installer("", c.stamp), c.published)));
    EXPECT_EQ(message_of([&] { center::validate(data, job, profile); }), c.refusal) << c.stamp;
  }
  // A stable channel in the settings refuses the preview publication.
  write_file(data / "center-update-config.json",
             json::Value({{"updates", {{"manifestUrl", "https://x.invalid/m"}}}}).dump());
  fs::remove_all(data / "updates");
  const json::Value job = json::Value::parse(text(prepare(installer(""))));
  EXPECT_NE(message_of([&] { center::validate(data, job, profile); }), "");
}

TEST_F(CenterUpdateWorkerTest, LaunchCopiesTheProgramWritesTheJobAndStartsTheWorker) {
  // Writes its arguments beside itself. The file can then only turn up in the folder of the copy
  // that was started, which shows that the worker runs from the recovery copy and not from the
  // program about to be replaced.
  executable(program / center::kCenterExe,
             "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/launched\"\n");
  const json::Value published = source.publish_center(installer(""), "0.17.7");
  updates::UpdateOptions options;
  options.profile = limits.profile;
  options.compiled = true;
  // Plenty of room (1 TiB) for the manager's own check. The room for the backup is tested
  // separately, through the function given to center::launch.
  options.free_space = [](const fs::path&) { return std::uintmax_t(1) << 40; };
  center::CenterUpdates manager(data, options, {program, 1000ms});
  manager.launch("check");
  // The check runs in the background, and launch below needs the manifest it stores.
  manager.join();

  std::uintmax_t needed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(program))
    if (entry.is_regular_file()) needed += entry.file_size();
  // Twice the size of the program plus 256 MiB: a program of 1000 bytes needs 2000 + 268435456 =
  // 268437456. One byte less is refused and exactly this much is enough. The sizes are summed
  // after the script above took its place, since its bytes count too.
  needed = 2 * needed + 268435456;
  EXPECT_EQ(message_of([&] {
              center::launch(manager, port, [&](const fs::path&) { return needed - 1; });
            }),
            "Falta espacio para el respaldo");
  // The room is checked first, so the refusal leaves no half-made copy.
  EXPECT_FALSE(fs::exists(data / "updates" / "recovery"));
  center::launch(manager, port, [&](const fs::path&) { return needed; });

  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(data / "updates" / "recovery"))
    made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u);
  const fs::path copy = made[0];
  EXPECT_EQ(copy.filename().string().size(), 32u);
  EXPECT_EQ(text(copy / "web" / "center.html"), "old page");
  EXPECT_EQ(fs::last_write_time(copy / "web" / "center.html"),
            fs::last_write_time(program / "web" / "center.html"));
  // Compared as text, so the order of the keys and the spacing count as well as the values.
  EXPECT_EQ(text(copy / center::kCenterJob),
            json::compact_canonical({{"dataDir", program_install::resolved(data).string()},
                                     {"installDir", program.string()},
                                     {"manifest", published.at("manifest")},
                                     {"port", port},
                                     {"product", "KorvaneZivoraCenter"}}));
  EXPECT_EQ(json::Value::parse(text(data / "updates" / "installing.json")),
            json::Value({{"product", "KorvaneZivoraCenter"}, {"version", "0.17.7"}}));
  EXPECT_EQ(manager.state().at("phase"), "installing");
  // The shell makes the file before it writes the line, so wait for the whole line.
  const std::string expected =
      "--service center-update --job " + (copy / center::kCenterJob).string() + "\n";
  EXPECT_TRUE(eventually([&] {
    return fs::exists(copy / "launched") && text(copy / "launched") == expected;
  })) << text(copy / "launched");
}

TEST_F(CenterUpdateWorkerTest, LaunchRefusesLinksAndDataInsideTheProgram) {
  source.publish_center(installer(""), "0.17.7");
  updates::UpdateOptions options;
  options.profile = limits.profile;
  options.compiled = true;
  center::CenterUpdates manager(data, options, {program, 1000ms});
  manager.launch("check");
  manager.join();
  // The link points to a folder inside the same program and is refused all the same: what counts
  // is that it is a link, not where it leads.
  fs::create_directory_symlink(program / "web", program / "again");
  EXPECT_EQ(message_of([&] { center::launch(manager, port); }), "La instalación contiene enlaces");
  fs::remove(program / "again");

  const fs::path inner = program / "data";
  // The marker names the inner folder and the manifest is copied into it, so the ownership and the
  // offered update are in order and the place of the data is what is left to refuse.
  write_file(program / center::kCenterMarker, marker(inner, port));
  fs::create_directories(inner / "updates");
  fs::copy_file(data / "updates" / "manifest.json", inner / "updates" / "manifest.json");
  center::CenterUpdates inside(inner, options, {program, 1000ms});
  EXPECT_EQ(message_of([&] { center::launch(inside, port); }),
            "Los datos deben estar fuera del programa");
}

TEST_F(CenterUpdateWorkerTest, ASuccessfulRunInstallsBacksUpAndReports) {
  const fs::path job = prepare(installer(copies(next)));
  serve_when_started();
  center::run(job, limits);

  // The fixture's marker sets NoRegistry=1 and not NoShortcuts, so /NOREGISTRY takes its place and
  // /CENTERUPDATE stays where /NOSHORTCUTS would be. /D= has to come last, as the script takes its
  // target from the last argument.
  EXPECT_EQ(text(arguments),
            (data / "updates" / (sha256 + ".exe")).string() +
                "\n/S\n/NOREGISTRY\n/CENTERUPDATE\n/CENTERPORT=" + std::to_string(port) +
                "\n/DATADIR=" + program_install::resolved(data).string() +
                "\n/D=" + program.string() + "\n");
  const json::Value after = status();
  EXPECT_EQ(after.at("phase"), "current");
  EXPECT_EQ(after.at("installedVersion"), "0.17.7");
  EXPECT_EQ(after.at("message"), "Centro actualizado correctamente");
  // Comes from the status that prepare wrote, so the worker adds its result to the file and keeps
  // the other fields.
  EXPECT_EQ(after.at("availableVersion"), "0.17.7");
  EXPECT_FALSE(fs::exists(data / "updates" / "installing.json"));
  EXPECT_EQ(text(recovery / "saved-center-data" / "center.json"), text(data / "center.json"));
  EXPECT_EQ(text(recovery / "saved-center-data" / "authority" / "keys" / "k.json"), "key");
  EXPECT_TRUE(fs::exists(recovery / "saved-center-data" / "center-update-config.json"));
  // Exactly one call: the new program is started once, marked as an update restart, and is not
  // asked to stop.
  EXPECT_EQ(text(calls), "--service center --data-dir " + program_install::resolved(data).string() +
                             " --port " + std::to_string(port) +
                             " --no-browser --update-restart\n");
  // A second run of the same copy stops before the installer.
  watching = false;
  watcher.join();
  fs::remove(arguments);
  // Put back so that its removal by the refused run can be seen.
  identity::atomic_json(data / "updates" / "installing.json", json::Value::object());
  EXPECT_EQ(message_of([&] { center::run(job, limits); }),
            "La copia de recuperación ya se usó para otra actualización");
  EXPECT_FALSE(fs::exists(arguments));
  EXPECT_FALSE(fs::exists(data / "updates" / "installing.json"));
}

// The new Center passed its check and status.json cannot be written then
// (as on a full data disk; here a folder stands in its place): the run
// ends as installed, nothing is undone, and the request stays for the next
// start to take up.
TEST_F(CenterUpdateWorkerTest, AStatusThatCannotBeWrittenAfterTheCheckKeepsTheNewCenter) {
  const fs::path status_file = data / "updates" / "status.json";
  // After copying the new program the script puts a folder with an entry in it where status.json
  // was. Such a folder can neither be opened for writing nor be replaced by renaming a file onto
  // it.
  const fs::path job = prepare(installer(copies(next) + "\nrm -f '" + status_file.string() +
                                         "'\nmkdir -p '" + status_file.string() + "/held'"));
  serve_when_started();
  EXPECT_NO_THROW(center::run(job, limits));
  EXPECT_EQ(text(program / "version"), "0.17.7");
  EXPECT_TRUE(fs::exists(program / "web" / "added.js"));
  EXPECT_TRUE(fs::is_directory(status_file / "held"));
  EXPECT_TRUE(fs::exists(data / "updates" / "installing.json"));
  // A recovery asks the new Center to stop, as the failing cases below show, so a log without
  // --stop means that none was begun.
  EXPECT_EQ(text(calls).find("--stop"), std::string::npos);
}

TEST_F(CenterUpdateWorkerTest, AFailedInstallerBringsTheOldCenterBack) {
  struct Case {
    std::string body;
    std::string stamp_in_folder;  // what the "new" program reports
    std::string error;
    std::chrono::milliseconds installer_limit = 60s;
    // A new program that answers the wrong version is asked until the
    // tries run out.
    int health_tries = 300;
  };
  const fs::path wrong = dir.path() / "wrong";
  fs::create_directories(wrong);
  // A version that is neither the published 0.17.7 nor the old 0.17.6, so the program starts and
  // answers but does not pass the check.
  write_file(wrong / "version", "0.18.9");
  write_file(wrong / "web" / "added.js", "added");
  const fs::path survivor = dir.path() / "survivor";
  // The failures come at three points. The first script copies the files and exits with 2. The
  // second ends well, but its program answers 0.18.9 until 30 tries are used up, about 3 seconds.
  // The third hangs for 30 seconds against a limit of 1 second and leaves a background child that
  // would create `survivor` after 3.
  const std::vector<Case> cases = {
      {copies(next) + "\nexit 2", "", "El instalador del Centro falló"},
      {copies(wrong), "", "El Centro actualizado no pudo iniciar", 60s, 30},
      {copies(next) + "\n(sleep 3; touch '" + survivor.string() + "') &\nsleep 30", "",
       "El instalador del Centro no terminó a tiempo", 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    limits.installer = c.installer_limit;
    limits.health_tries = c.health_tries;
    fs::remove_all(data / "updates");
    fs::remove(calls);
    write_file(program / "web" / "center.html", "old page");
    // The page has just been written again and has a fresh time, so the old time and mode are set
    // once more before prepare copies the program.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (program / "web" / "center.html").c_str(), old_times, 0);
    ::chmod((program / "web" / "center.html").c_str(), 0640);
    write_file(program / "version", "0.17.6");
    fs::remove(program / "web" / "added.js");
    write_file(data / "center-update-config.json", "{}");
    // The new version's own changes: settings replaced, accounts extended.
    const fs::path job = prepare(
        installer("echo changed > '" + (data / "center-update-config.json").string() +
                  "'\necho new > '" + (data / "authority" / "new.json").string() + "'\n" + c.body));
    // Has to be set before the thread starts, since the case before lowered it and the watcher
    // would return at once.
    watching = true;
    serve_when_started();

    // The caller gets the failure that began the recovery, while the status tells the operator
    // that the old Center is back.
    EXPECT_EQ(message_of([&] { center::run(job, limits); }), c.error);
    const json::Value after = status();
    EXPECT_EQ(after.at("phase"), "error");
    EXPECT_EQ(after.at("message"), "Se recuperó el Centro anterior.");
    EXPECT_EQ(after.at("failedInstallerSha256"), sha256);
    EXPECT_EQ(after.at("recoveryFolder"), program_install::resolved(recovery).string());
    EXPECT_EQ(after.at("availableVersion"), "0.17.7");
    EXPECT_FALSE(fs::exists(data / "updates" / "installing.json"));
    EXPECT_EQ(text(program / "web" / "center.html"), "old page");
    // Compared with the recovery copy, from which the page was restored.
    EXPECT_EQ(fs::last_write_time(program / "web" / "center.html"),
              fs::last_write_time(recovery / "web" / "center.html"));
    struct stat mode {};
    ::stat((program / "web" / "center.html").c_str(), &mode);
    EXPECT_EQ(mode.st_mode & 0777, 0640u);
    EXPECT_EQ(text(program / "version"), "0.17.6");
    // The old program folder exactly: what the new installer added went.
    EXPECT_EQ(program_files(program),
              program_files(recovery, {center::kCenterJob, "saved-center-data"}));
    EXPECT_FALSE(fs::exists(program / "web" / "added.js"));
    // Settings and accounts are treated differently: the settings go back to the saved copy, while
    // an account file the new version added stays.
    EXPECT_EQ(text(data / "center-update-config.json"), "{}");
    EXPECT_EQ(text(data / "authority" / "new.json"), "new\n");
    // In all three cases the recovery first calls the program with --stop, so a new Center that
    // may be running lets go of the files.
    EXPECT_NE(text(calls).find("--service center --stop --data-dir"), std::string::npos);
    // The server has to close before the next run looks at the port, and the thread has to be
    // joined before another is assigned to `watcher`, since assigning to a joinable thread ends
    // the program.
    watching = false;
    watcher.join();
  }
  // The child would act 3 seconds after its installer started. That start is already past, so
  // after another 3.5 seconds the file would exist if the child had lived.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(fs::exists(survivor));  // killed with the installer's group
}

TEST_F(CenterUpdateWorkerTest, ACenterStillOpenStopsTheRunBeforeAnyChange) {
  const fs::path job = prepare(installer(copies(next)));
  http::ServerOptions options;
  options.port = port;
  // Answers 404 to everything, so it does not even look like a Center: an answered port is enough
  // to stop the run.
  http::Server listener(
      options, [](http::Request&, http::Response& response) { response.send(404, {}, ""); });
  listener.start();
  EXPECT_EQ(message_of([&] { center::run(job, limits); }), "El Centro sigue abierto");
  const json::Value after = status();
  EXPECT_EQ(after.at("message"),
            "No se completó la actualización. Conserva el respaldo para recuperación.");
  // The installer never ran, so its hash must not be recorded as that of a failed one.
  EXPECT_FALSE(after.contains("failedInstallerSha256"));
  EXPECT_FALSE(fs::exists(data / "updates" / "installing.json"));
  EXPECT_FALSE(fs::exists(recovery / "saved-center-data"));
  EXPECT_FALSE(fs::exists(arguments));
  EXPECT_FALSE(fs::exists(calls));
}

TEST_F(CenterUpdateWorkerTest, ALinkInTheAccountsStopsTheBackupBeforeTheInstaller) {
  const fs::path job = prepare(installer(copies(next)));
  // Made after prepare, so the job and the recovery copy are in order and the backup is the first
  // step to meet the link.
  fs::create_directory_symlink(dir.path(), data / "authority" / "elsewhere");
  EXPECT_EQ(message_of([&] { center::run(job, limits); }),
            "El perfil contiene enlaces no admitidos");
  // What was copied before the refusal stays; nothing ran.
  EXPECT_TRUE(fs::exists(recovery / "saved-center-data" / "center.json"));
  EXPECT_TRUE(fs::exists(recovery / "saved-center-data" / "center-update-config.json"));
  // Nothing of the accounts was copied, not even the plain files beside the link, so no partial
  // account folder can pass for a backup.
  EXPECT_FALSE(fs::exists(recovery / "saved-center-data" / "authority"));
  EXPECT_FALSE(fs::exists(arguments));
  EXPECT_FALSE(fs::exists(calls));
  EXPECT_FALSE(fs::exists(data / "updates" / "installing.json"));
  EXPECT_EQ(status().at("message"),
            "No se completó la actualización. Conserva el respaldo para recuperación.");
  EXPECT_EQ(status().at("recoveryFolder"), program_install::resolved(recovery).string());
}

TEST_F(CenterUpdateWorkerTest, AJobFromElsewhereIsRefusedUntouched) {
  const fs::path job = prepare(installer(copies(next)));
  const std::string before = text(data / "updates" / "status.json");
  json::Value other = json::Value::parse(text(job));
  other["product"] = "X";
  // The first of three changes to a job that is otherwise in order, each refused with the same
  // message.
  identity::atomic_json(job, other);
  EXPECT_EQ(message_of([&] { center::run(job, limits); }), "Trabajo del Centro inválido");
  // The right product is put back, so the next refusal rests on the job lying outside the recovery
  // folder of its data.
  other["product"] = "KorvaneZivoraCenter";
  const fs::path outside = dir.path() / "elsewhere" / center::kCenterJob;
  identity::atomic_json(outside, other);
  EXPECT_EQ(message_of([&] { center::run(outside, limits); }), "Trabajo del Centro inválido");
  // The job is in its proper place again but names the recovery copy as the program, so the
  // installer would overwrite the files needed to go back.
  other["installDir"] = recovery.string();
  identity::atomic_json(job, other);
  EXPECT_EQ(message_of([&] { center::run(job, limits); }), "Trabajo del Centro inválido");
  EXPECT_EQ(text(data / "updates" / "status.json"), before);
  // The request survives, unlike in the runs that fail later: a refused job changes nothing in the
  // data folder it names.
  EXPECT_TRUE(fs::exists(data / "updates" / "installing.json"));
}

}  // namespace
}  // namespace zivora::testing
