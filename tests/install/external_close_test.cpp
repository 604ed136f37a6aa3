/*
 * Checks how a running installation is found, asked to stop and, if need be, ended before an
 * installer goes on. Ownership is first tested on a made-up process table. The fixture tests then
 * run external_close with callbacks in place of the user, the process list and the termination,
 * and the last test uses real processes. The callbacks use up scripted answers and a countdown of
 * snapshots as external_close calls them, so a test that calls it again must set that state anew.
 */
#include "services/install/external_close.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "camera/error_message.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "services/install/process_ownership.h"
#include "support/temp_dir.h"

namespace zivora::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ProcessIdentity;
using testing::TempDir;
using testing::write_file;

// Keeps the order of the rows, so the expected list also checks the order in which select_owned
// returns them.
std::vector<int> pids(const std::vector<ProcessRow>& rows) {
  std::vector<int> found;
  for (const ProcessRow& row : rows) found.push_back(row.pid);
  return found;
}

TEST(ProcessOwnership, RootsAreTheProgramWithItsConfigurationAndAnOwnedService) {
  TempDir temp;
  const fs::path program = temp / "program";
  const std::string exe = (program / "KorvaneZivoraZ9Q").string();
  const std::string config = (temp / "state" / "config.json").string();
  fs::create_directories(temp / "state");
  write_file(config, "{}");
  // Row 16 names its configuration through this link and is still expected as owned, so paths have
  // to be compared after resolving links.
  fs::create_symlink(temp / "state", temp / "via-link");
  const std::string ffmpeg = (program / "ffmpeg").string();
  const std::string debian_ffmpeg = "/usr/bin/ffmpeg";
  // Each row is a pid, its parent, the executable path and the arguments. Rows 11 to 15, 17 and 18
  // each miss one condition: the service name, the form or presence of --config, the executable
  // path or the configuration. Rows 14 and 17 carry the right first argument, so that argument
  // alone must not prove ownership.
  const std::vector<ProcessRow> rows = {
      {10, 1, exe, {exe, "--service", "recorder", "--config", config}},
      {11, 1, exe, {exe, "--service", "stop", "--config", config}},
      {12, 1, exe, {exe, "--service", "host", "--config=" + config}},
      {13, 1, exe, {exe, "--service", "host", "--config"}},
      {14,
       1,
       (temp / "other" / "KorvaneZivoraZ9Q").string(),
       {exe, "--service", "host", "--config", config}},
      {15, 1, exe, {exe, "--service", "host", "--config", (temp / "other.json").string()}},
      {16,
       1,
       exe,
       {exe, "--config", (temp / "via-link" / "config.json").string(), "--service", "gateway"}},
      {17, 1, "", {exe, "--service", "host", "--config", config}},
      {18, 1, exe, {exe, "--service", "Host", "--config", config}},
      // ffmpeg children: of a root, of a non-root, a chain listed before
      // its parent, one outside the program, the installation's own.
      {20, 10, ffmpeg, {ffmpeg}},
      {21, 11, ffmpeg, {ffmpeg}},
      {23, 22, ffmpeg, {ffmpeg}},
      {22, 20, (program / "bin" / "ffmpeg-x").string(), {}},
      {24, 10, debian_ffmpeg, {}},
      {25, 16, "/opt/ffmpeg", {}},
      {26, 10, exe, {exe, "--service", "host", "--config", config}},
      // A cycle among strangers.
      {30, 31, ffmpeg, {}},
      {31, 30, ffmpeg, {}},
  };
  // Roots 10, 16 and 26 come first, and 26 is not repeated as a child of 10. Children follow as
  // repeated passes over the table would find them: 20, 22 and 25 in the first, then 23, whose
  // parent 22 is listed after it. 25 is owned only through the extra ffmpeg path; 30 and 31 have
  // each other as parents and reach no root, so the search must still end.
  EXPECT_EQ(pids(select_owned(rows, program, config, {"/opt/ffmpeg"})),
            (std::vector<int>{10, 16, 26, 20, 22, 25, 23}));
}

const std::string kCutRecording =
    "Zivora se cerró sin terminar de cerrar una grabación; revisa su último fragmento y vuelve a "
    "ejecutar el instalador. ";

class ExternalCloseTest : public ::testing::Test {
 protected:
  ExternalCloseTest() {
    fs::create_directories(program_);
    write_file(program_ / "KorvaneZivoraZ9Q", "programa");
    // Ties the program folder to its configuration. external_close refuses to go on when this file
    // is missing or names another product or configuration.
    write_file(program_ / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
    // A port where nothing listens, so no activity can be asked for.
    write_file(config_, json::compact_canonical(json::Value{{"apiToken", "t"}, {"port", 9}}));
    fs::create_directories(temp_ / "data");
  }

  // The callbacks hold a pointer to the fixture, so the returned options must not outlive the
  // test.
  CloseOptions options() {
    CloseOptions chosen;
    chosen.ask = [this](const std::string& question) {
      questions_.push_back(question);
      // With no scripted answer left the reply is no, so an unexpected question ends in a refusal.
      const bool yes = answers_.empty() ? false : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      return yes;
    };
    chosen.snapshot = [this](const fs::path&, const fs::path&) {
      ++snapshots_;
      // The comma expression counts down and then returns one process. With running_ = 2, two
      // snapshots show it and the third is empty.
      return running_ > 0 ? (--running_, std::vector<ProcessIdentity>{{0x7ffffff0, 2, "x"}})
                          : std::vector<ProcessIdentity>{};
    };
    // Only counts the call and leaves running_ alone; a process disappears when the countdown
    // ends, not because it was terminated.
    chosen.terminate = [this](const ProcessIdentity&) { ++terminated_; };
    // Leaves no time for an orderly stop, so the force question follows at once unless a test sets
    // a longer wait.
    chosen.timeout = 0ms;
    return chosen;
  }

  fs::path stop_file() const { return temp_ / "data" / "desktop-stop.json"; }

  TempDir temp_;
  fs::path program_ = temp_ / "program";
  fs::path config_ = temp_ / "config.json";
  std::vector<std::string> questions_;
  std::vector<bool> answers_;
  int running_ = 0;  // snapshots still showing a process
  int snapshots_ = 0;
  int terminated_ = 0;
};

TEST_F(ExternalCloseTest, NothingInstalledOrNothingRunningAsksNothing) {
  external_close(temp_ / "empty", temp_ / "missing.json", options());
  external_close(program_, config_, options());
  EXPECT_TRUE(questions_.empty());
  // The single snapshot belongs to the second call: with no program folder, external_close returns
  // before it looks at processes.
  EXPECT_EQ(snapshots_, 1);
  EXPECT_FALSE(fs::exists(stop_file()));

  // The file exists, so the second marker is refused for naming a different configuration and not
  // a missing one.
  write_file(temp_ / "other.json", "{}");
  const std::vector<std::string> markers = {
      "[Owner]\nProduct=Otro\nConfigPath=" + config_.string(),
      "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + (temp_ / "other.json").string(), ""};
  for (const std::string& marker : markers) {
    fs::remove(program_ / "install-owner.ini");
    // The empty entry stands for no marker at all, which must be refused like a wrong one.
    if (!marker.empty()) write_file(program_ / "install-owner.ini", marker);
    EXPECT_EQ(
        testing::message_of<InvalidValue>([&] { external_close(program_, config_, options()); }),
        "La instalación y configuración no coinciden; no se cerraron procesos.");
  }
  // Still the one from before the loop, so a marker that does not match is refused before any
  // process is looked at.
  EXPECT_EQ(snapshots_, 1);
}

TEST_F(ExternalCloseTest, EachRefusedQuestionStopsAtItsStep) {
  // High enough that the process is still shown after every snapshot this test takes.
  running_ = 100;
  EXPECT_EQ(
      testing::message_of<InvalidValue>([&] { external_close(program_, config_, options()); }),
      "Instalación cancelada; Zivora no se cerró.");
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0],
            "Zivora sigue abierto en esta instalación.\n\nNo se pudo consultar toda la actividad; "
            "puede haber una partida, grabación, transmisión o exportación activa.\n\n¿Solicitar "
            "el cierre completo de esta instalación antes de continuar? Se intentará finalizar la "
            "grabación normalmente. Cancelar conserva el programa actual.");
  EXPECT_FALSE(fs::exists(stop_file()));

  // Yes, then no to forcing: with no time allowed, the force question
  // follows the stop request without another snapshot.
  answers_ = {true, false};
  snapshots_ = 0;
  EXPECT_EQ(
      testing::message_of<InvalidValue>([&] { external_close(program_, config_, options()); }),
      "No se forzó el cierre. Conserva la versión actual y finaliza las actividades antes "
      "de reintentar.");
  EXPECT_EQ(snapshots_, 1);
  EXPECT_EQ(terminated_, 0);
  // The stop request stays on disk after the user declines to force; the refusal does not withdraw
  // it.
  const json::Value request = json::parse_strict(testing::read_file(stop_file()));
  EXPECT_EQ(request["reason"], "external-installer");
  EXPECT_TRUE(request["requestedAt"].is_number());
}

TEST_F(ExternalCloseTest, AnOrderlyStopNeedsNoForceAndAForcedOneEndsWithIdle) {
  // The host says at its end whether every recording was closed; a stop
  // that cut one, or a host that ended without saying, is refused once.
  const fs::path result = temp_ / "data" / "desktop-stop-result.json";
  const std::vector<std::pair<std::string, std::string>> ends = {
      {R"({"closed":true})", ""},
      {R"({"closed":false,"reason":"El grabador terminó con un error"})",
       "El grabador terminó con un error"},
      {"", "El supervisor terminó sin confirmar el cierre de las grabaciones"}};
  for (const auto& [written, reason] : ends) {
    fs::remove(result);
    // The result is in place before the call, so external_close must read it after the processes
    // are gone and must not clear it at the start, or the first case would be refused too.
    if (!written.empty()) write_file(result, written);
    running_ = 2;  // the first snapshot and one during the wait
    answers_ = {true};
    questions_.clear();
    snapshots_ = 0;
    CloseOptions waiting = options();
    // Long enough for the wait to take further snapshots; the third one is empty and ends it
    // without a force question.
    waiting.timeout = 10s;
    const std::string refusal =
        testing::message_of<InvalidValue>([&] { external_close(program_, config_, waiting); });
    // message_of gives "(no error)" when nothing is thrown, which is what the first case expects.
    EXPECT_EQ(refusal, reason.empty() ? "(no error)" : kCutRecording + reason) << written;
    EXPECT_EQ(questions_.size(), 1u) << written;
    EXPECT_EQ(snapshots_, 3) << written;
  }

  // Forced: the processes go, but the database still shows a recording.
  {
    // Created only now, so the loop above ran with no database, which by itself is no reason to
    // refuse.
    auto database = sqlite::Connection::open(temp_ / "data" / "zud.avorir");
    database.exec(
        "CREATE TABLE sessions(id TEXT, status TEXT); CREATE TABLE clips(id TEXT, status TEXT);"
        "INSERT INTO sessions VALUES('a','recording')");
  }
  running_ = 3;  // first, the fresh one before ending, one after
  answers_ = {true, true};
  questions_.clear();
  EXPECT_EQ(
      testing::message_of<InvalidValue>([&] { external_close(program_, config_, options()); }),
      "Recupera o finaliza la grabación pendiente antes de instalar.");
  EXPECT_EQ(questions_.size(), 2u);
  // The one process of the fresh snapshot is ended once, although a later snapshot still shows it.
  // Forcing does not skip the database check, so the pending recording still stops the
  // installation.
  EXPECT_EQ(terminated_, 1);
}

// A program of the installation and its ffmpeg, as the kernel shows them;
// /bin/sh stands in for the program so that its arguments can be chosen.
TEST(ProcessSnapshot, ListsAndEndsOnlyTheVerifiedProcessesOfTheInstallation) {
  TempDir temp;
  const fs::path program = temp / "program";
  fs::create_directories(program);
  // A real copy is needed because the kernel reports the path of the file that was run; a symbolic
  // link would show up as its target outside the program folder.
  fs::copy_file("/bin/sh", program / "KorvaneZivoraZ9Q");
  fs::copy_file("/bin/sleep", program / "ffmpeg");
  const fs::path config = temp / "config.json";
  write_file(config, "{}");
  platform::SpawnOptions quiet;
  quiet.out = platform::Redirect::null();
  quiet.err = platform::Redirect::null();
  quiet.new_process_group = true;  // ended with whatever it started
  // The argument after the script becomes $0, here the ffmpeg copy. Running it in the background
  // and waiting keeps the shell alive as its parent. The script ignores the remaining arguments,
  // but they stay visible in the process table.
  const std::string script = "\"$0\" 60 & wait";
  auto owned = platform::Process::spawn(
      {(program / "KorvaneZivoraZ9Q").string(), "-c", script, (program / "ffmpeg").string(),
       "--service", "recorder", "--config", config.string()},
      quiet);
  // Same program and same kind of child; only the configuration differs, so ownership must be
  // decided by that argument.
  auto stranger = platform::Process::spawn(
      {(program / "KorvaneZivoraZ9Q").string(), "-c", script, (program / "ffmpeg").string(),
       "--service", "recorder", "--config", (temp / "other.json").string()},
      quiet);
  std::vector<ProcessIdentity> found;
  // spawn may return before the shell has started its child, so this polls for at most 100 times
  // 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && found.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    found = process_snapshot(program, config);
  }
  // Has to stop the test on failure, since the lines below index both entries.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(owned.pid()));
  EXPECT_EQ(found[1].path, (program / "ffmpeg").string());

  ProcessIdentity stale = found[1];
  // Same pid and path but another creation time, as when the system gives a pid to a new process.
  // Such a record must not end anything.
  ++stale.created;
  EXPECT_FALSE(terminate_verified(stale));
  // The shell comes first in the list, so its ffmpeg must still be recognised after its parent has
  // been ended.
  for (const ProcessIdentity& record : found) EXPECT_TRUE(terminate_verified(record));
  EXPECT_TRUE(owned.wait_for(10s).has_value());
  EXPECT_TRUE(stranger.running());
  // The first process has ended and been waited for, so its old record no longer matches a live
  // process and the call reports false.
  EXPECT_FALSE(terminate_verified(found[0]));
}

}  // namespace
}  // namespace zivora::install
