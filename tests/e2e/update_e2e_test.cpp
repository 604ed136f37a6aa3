// A table update as a venue lives it: the installed test flavour brought up
// by the desktop command, an update published by the update source
// stand-in and applied through the table's API, the host handing over to
// the update worker, and what the table runs afterwards. Loopback only, no
// display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "common/http_headers.h"
#include "common/json.h"
#include "common/local_http.h"
#include "desktop_table_config.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/updates/standin_process.h"
#include "venue_table.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// Runs the real program as child processes against a temporary folder and judges an update by what
// it leaves behind: state files, exit codes, logs and the version answered over HTTP. The fixture
// writes a configuration and lays out the current program before a test body starts, and stops the
// table afterwards. An update test lays out a second program folder, calls apply to start the
// table and request the update, then settled to wait for a final phase, and only then compares
// files. Tests of the pending-request files write those by hand instead, with the table stopped.
constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";
constexpr const char* kRecovered = "La actualización falló. Se recuperó la versión anterior.";

// A flavour without its debugging sections, made once per binary.
fs::path stripped(const std::string& built, const std::string& name) {
  // Being static, the folder outlives the single fixtures, so later tests in the same run reuse
  // the copy. The name alone is the cache key: "current" and "next" must each stay tied to one
  // built file, or the first one copied would be returned for both.
  static TempDir folder;
  const fs::path path = folder / name;
  if (!fs::exists(path)) {
    const auto result = platform::run({"objcopy", "--strip-debug", built, path.string()}, 300s);
    // When objcopy reports failure the unstripped build is used, so the tests still run, only with
    // a larger program.
    if (result.exit_code != 0) fs::copy_file(built, path);
  }
  return path;
}

Value read_json_file(const fs::path& path) { return Value::parse(read_file(path)); }

class UpdateE2ETest : public ::testing::Test {
 protected:
  UpdateE2ETest() {
    ::unsetenv("DISPLAY");
    // The port goes into the configuration and is kept for call, whose requests must reach the
    // same table.
    port_ = unused_port();
    const Value config = desktop_table_config(kToken, port_);
    write_file(config_, config.dump());
    program(install_, stripped(ZIVORA_QA_UPDATES, "current"));
  }

  // The body runs before the members are destroyed, so the table is told to stop while its
  // configuration, program folder and environment still exist. The result is ignored, because a
  // test may have stopped the table already.
  ~UpdateE2ETest() override {
    platform::run({(install_ / "KorvaneZivoraZ9Q").string(), "--service", "stop", "--config",
                   config_.string()},
                  120s);
  }

  // A program folder as the outside installer lays it out.
  void program(const fs::path& folder, const fs::path& executable) {
    lay_out_program(folder, executable);
    // Both the installed folder and the update packages get this owner file, and all name the one
    // configuration of this test.
    write_file(folder / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
  }

  platform::RunResult service(const fs::path& folder, const std::string& name) {
    return platform::run(
        {(folder / "KorvaneZivoraZ9Q").string(), "--service", name, "--config", config_.string()},
        120s);
  }

  // The Origin has to carry the port chosen for this test, which is why the headers are built per
  // call. An error answer arrives as an exception, which apply and the polling loops rely on.
  Value call(const std::string& path, const std::optional<Value>& body = std::nullopt) {
    const http::Headers headers{{"Authorization", std::string("Bearer ") + kToken},
                                {"Origin", "http://127.0.0.1:" + std::to_string(port_)},
                                {"X-Rur-Panel", "1"}};
    return http::json_request(port_, path, body, headers, 10s);
  }

  // The desktop command brings the table up; the update is published and
  // applied. The table checks for updates on its own 30 s after it starts,
  // and refuses an apply with 409 while that check runs: asked again, as a
  // venue would.
  void apply(const fs::path& next, const std::string& version, const std::string& stamp) {
    // Starting comes first because the apply request needs a table that answers. In a test that
    // calls apply twice, this command meets a table already running and must still exit with 0.
    const auto desktop = service(install_, "desktop");
    ASSERT_EQ(desktop.exit_code, 0) << desktop.stderr_tail;
    // The version is what gets published and the stamp is passed beside it, so a test can make
    // them disagree. The digest is kept for comparison with failedInstallerSha256 after a failed
    // update.
    sha256_ = standin_.publish_program(next, version, stamp).at("sha256").get<std::string>();
    ASSERT_TRUE(eventually(
        [&] {
          try {
            call("/api/v1/desktop/updates/apply", Value::object());
            return true;
          } catch (const http::LocalHttpError& error) {
            // Only 409 is worth another try; any other status is rethrown and fails the test at
            // once rather than after 60 s.
            if (error.status() != 409) throw;
            return false;
          }
        },
        60s))
        << call("/api/v1/desktop/updates").dump();
  }

  // The status once no worker is left and the phase is final.
  Value settled(std::chrono::seconds limit = 240s) {
    Value status;
    // The outcome of the wait is not checked: on a timeout the last status read is returned, or a
    // null value if the file never appeared, and the caller's assertions on the phase then fail.
    eventually(
        [&] {
          if (!fs::exists(updates_ / "status.json")) return false;
          status = read_json_file(updates_ / "status.json");
          const std::string phase = status.value("phase", "");
          // A final phase alone is not enough, since the worker may still be recorded as active. A
          // status without a phase reads as an empty string and counts as unfinished.
          return (phase == "current" || phase == "error") &&
                 !fs::exists(updates_ / "worker-active.json");
        },
        limit);
    return status;
  }

  std::string recovery_folder() const {
    // Directory order is unspecified, so the answer is only definite while there is a single
    // recovery folder, as after one update. An empty folder gives an empty string; a missing one
    // throws.
    for (const auto& entry : fs::directory_iterator(updates_ / "recovery"))
      return entry.path().string();
    return "";
  }

  // Members are initialised in declaration order, and the environment values and paths below are
  // built from this folder, so it must stay first. It is also destroyed last.
  TempDir dir_;
  ScopedEnv local_{"LOCALAPPDATA", (dir_ / "local").string()};
  ScopedEnv seal_{"XDG_CONFIG_HOME", (dir_ / "seal").string()};
  fs::path config_ = dir_ / "state" / "config.json";
  fs::path updates_ = dir_ / "state" / "updates";
  fs::path install_ = dir_ / "I";
  std::uint16_t port_ = 0;
  UpdateStandIn standin_{UpdateStandIn::anchored_port()};
  std::string sha256_;
};

TEST_F(UpdateE2ETest, InstallerCheckAnswersOnlyForAPendingInstallation) {
  auto check = service(install_, "check-update");
  EXPECT_EQ(check.exit_code, 1);
  Value answer = read_json_file(updates_ / "installer-check.json");
  EXPECT_EQ(answer.at("errorType"), "UpdateError");
  EXPECT_EQ(answer.at("passed"), false);
  EXPECT_EQ(answer.at("version"), "0.17.6");
  // The installer's "no", in one line and no error report.
  EXPECT_EQ(check.stderr_tail, "No existe una actualización autorizada pendiente\n");
  EXPECT_FALSE(fs::exists(dir_ / "state" / "launcher-error.log"));

  // A table that ran once and was stopped, with an installation pending.
  ASSERT_EQ(service(install_, "desktop").exit_code, 0);
  ASSERT_EQ(service(install_, "stop").exit_code, 0);
  // An empty object is enough here: the check turns from exit code 1 to 0 with this file present,
  // without any request time or version in it.
  write_file(updates_ / "installing.json", "{}");
  check = service(install_, "check-update");
  EXPECT_EQ(check.exit_code, 0) << check.stderr_tail;
  answer = read_json_file(updates_ / "installer-check.json");
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer.at("passed"), true);
}

TEST_F(UpdateE2ETest, RefusedHandOverKeepsTheTableRunning) {
  program(dir_ / "next", stripped(ZIVORA_QA_UPDATES_NEXT, "next"));
  struct Case {
    std::function<void()> arrange;
    std::string stamp;
    std::string refusal;
  };
  // The first case publishes 0.17.7 with stamp 0.17.9, so the versions disagree. The second has
  // matching versions but puts a symbolic link into the installed web folder. That link stays
  // there, so this case has to come last.
  const std::vector<Case> cases = {
      {[] {}, "0.17.9", "La versión del instalador no coincide con la publicación"},
      {[this] { fs::create_directory_symlink(dir_.path(), install_ / "web" / "link"); }, "0.17.7",
       "La instalación contiene enlaces no admitidos"},
  };
  int host = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    c.arrange();
    // From the second round on, status.json already holds the error of the round before. Removing
    // the log first makes its return proof that this round's preparation has begun; removing a
    // missing file is no error.
    fs::remove(updates_ / "prepare.log");
    apply(dir_ / "next", "0.17.7", c.stamp);
    ASSERT_TRUE(eventually([&] { return fs::exists(updates_ / "prepare.log"); }, 60s));
    const Value status = settled(30s);
    EXPECT_EQ(status.at("phase"), "error");
    EXPECT_EQ(status.at("message"),
              "No se pudo preparar la actualización. " + c.refusal + " [UPDATE-VALIDATION]");
    EXPECT_FALSE(fs::exists(updates_ / "request.json"));
    EXPECT_FALSE(fs::exists(updates_ / "installing.json"));
    EXPECT_FALSE(fs::exists(updates_ / "recovery"));
    EXPECT_EQ(call("/api/v1/desktop/updates").at("version"), "0.17.6");
    // The same host runs on.
    const int now = read_json_file(dir_ / "state" / "window-control.json").at("pid").get<int>();
    // Zero means no earlier round, so the first pass only records the process id and the second
    // must find the same one.
    if (host != 0) {
      EXPECT_EQ(now, host);
    }
    host = now;
    EXPECT_TRUE(platform::process_alive(host));
  }
}

TEST_F(UpdateE2ETest, NewVersionInstalledAndRunning) {
  // Read before the update, because the installation replaces this file; the copy in the recovery
  // folder is compared with it further down.
  const std::string old_program = read_file(install_ / "KorvaneZivoraZ9Q");
  program(dir_ / "next", stripped(ZIVORA_QA_UPDATES_NEXT, "next"));
  apply(dir_ / "next", "0.17.7", "0.17.7");
  const Value status = settled();
  ASSERT_EQ(status.at("phase"), "current") << status.dump() << read_file(updates_ / "worker.log");
  EXPECT_EQ(status.at("message"), "Actualización instalada correctamente");
  EXPECT_EQ(status.at("installedVersion"), "0.17.7");
  EXPECT_EQ(call("/api/v1/desktop/updates").at("version"), "0.17.7");
  EXPECT_EQ(read_file(install_ / "KorvaneZivoraZ9Q"),
            read_file(dir_ / "next" / "KorvaneZivoraZ9Q"));
  const fs::path recovery = recovery_folder();
  EXPECT_TRUE(
      std::regex_match(recovery.filename().string(), std::regex("v0\\.17\\.7-[0-9a-f]{32}")));
  EXPECT_EQ(read_file(recovery / "KorvaneZivoraZ9Q"), old_program);
  const Value job = read_json_file(recovery / "update-job.json");
  EXPECT_EQ(job.size(), 4u);
  const Value sealed = read_json_file(recovery / "saved-data" / "state.protected");
  EXPECT_EQ(sealed.at("schema"), "zivora.protected-snapshot.v1");
  EXPECT_NE(read_file(updates_ / "worker.log").find("{\"installed\": true"), std::string::npos);
  for (const char* gone : {"request.json", "installing.json", "worker-active.json"})
    EXPECT_FALSE(fs::exists(updates_ / gone)) << gone;
}

TEST_F(UpdateE2ETest, FailingNewVersionOrInstallerBringsTheOldTableBack) {
  const std::string old_program = read_file(install_ / "KorvaneZivoraZ9Q");
  // The next flavour published as 0.17.8 answers 0.17.7.
  program(dir_ / "next", stripped(ZIVORA_QA_UPDATES_NEXT, "next"));
  // Version and stamp agree on 0.17.8, so the mismatch refusal seen with 0.17.9 does not apply.
  // The failure comes later, when the installed program reports 0.17.7.
  apply(dir_ / "next", "0.17.8", "0.17.8");
  Value status = settled();
  ASSERT_EQ(status.at("phase"), "error") << status.dump() << read_file(updates_ / "worker.log");
  EXPECT_EQ(status.at("message"), kRecovered);
  EXPECT_EQ(status.at("failedInstallerSha256"), sha256_);
  const std::string recovery = recovery_folder();
  EXPECT_EQ(status.at("recoveryFolder"), recovery);
  EXPECT_TRUE(std::regex_match(fs::path(recovery).filename().string(),
                               std::regex("v0\\.17\\.8-[0-9a-f]{32}")));
  EXPECT_EQ(read_file(install_ / "KorvaneZivoraZ9Q"), old_program);
  const Value journal = read_json_file(dir_ / "state" / "state-restore-journal.json");
  EXPECT_EQ(journal.at("phase"), "complete");
  const auto& restored = journal.at("restored");
  EXPECT_NE(std::find(restored.begin(), restored.end(), "data/zud.avorir"), restored.end());
  // The restored table may still be starting when the status is final, so a refused connection
  // counts as "not yet" instead of failing the test.
  EXPECT_TRUE(eventually([&] {
    try {
      return call("/api/v1/desktop/updates").at("version") == "0.17.6";
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST_F(UpdateE2ETest, FailingInstallerLeavesTheOldTable) {
  const std::string old_program = read_file(install_ / "KorvaneZivoraZ9Q");
  // A package whose own program cannot install anything.
  program(dir_ / "broken", stripped(ZIVORA_QA_UPDATES_NEXT, "next"));
  // Written after the folder is laid out, so only the executable is replaced. Its exit code 3 is
  // the number expected in the worker's log message below.
  write_file(dir_ / "broken" / "KorvaneZivoraZ9Q", "#!/bin/sh\nexit 3\n");
  apply(dir_ / "broken", "0.17.7", "0.17.7");
  const Value status = settled();
  ASSERT_EQ(status.at("phase"), "error") << status.dump() << read_file(updates_ / "worker.log");
  EXPECT_EQ(status.at("message"), kRecovered);
  EXPECT_EQ(status.at("failedInstallerSha256"), sha256_);
  EXPECT_EQ(read_file(install_ / "KorvaneZivoraZ9Q"), old_program);
  EXPECT_NE(read_file(updates_ / "worker.log")
                .find("El instalador no pudo completar la actualización (código 3)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(updates_ / "installing.json"));
  EXPECT_TRUE(eventually([&] {
    try {
      return call("/api/v1/desktop/updates").at("version") == "0.17.6";
    } catch (const std::exception&) {
      return false;
    }
  }));
}

// A request left without a job: its worker killed before it began, or one
// that no host handed over yet. The start recovers at once from the first,
// waits out the hand-over's minute of the second, saying so, and then goes
// on by itself.
TEST_F(UpdateE2ETest, DesktopStartAfterARequestWithoutAJobWithdrawsItAndStartsTheTable) {
  // One full start and stop leaves real state behind, so the files written below meet a table that
  // has run before.
  ASSERT_EQ(service(install_, "desktop").exit_code, 0);
  ASSERT_EQ(service(install_, "stop").exit_code, 0);
  struct Case {
    std::string name;
    double requested_ago;
    bool worker_recorded;
  };
  // The ages are in seconds. With 3600 the request is long past the minute; with 55 about 5 s of
  // it remain, enough to see the waiting message without a long test.
  for (const Case& c : {Case{"worker killed", 3600, true}, Case{"hand-over", 55, false}}) {
    SCOPED_TRACE(c.name);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    write_file(updates_ / "installing.json",
               Value({{"requestedAt", now - c.requested_ago}, {"version", "0.17.7"}}).dump());
    write_file(updates_ / "request.json", "{}");
    if (c.worker_recorded) {
      // The process id is the largest 32-bit signed value, above what Linux hands out, so it
      // cannot match a living process.
      write_file(updates_ / "worker-active.json",
                 R"({"pid": 2147483647, "created": 1, "path": "/gone/KorvaneZivoraZ9Q"})");
    }
    const auto desktop = service(install_, "desktop");
    ASSERT_EQ(desktop.exit_code, 0) << desktop.stderr_tail;
    // Compares two truths: the waiting message must appear when no worker was recorded, and must
    // be absent when one was.
    EXPECT_EQ(desktop.stdout_text.find(
                  "Se está aplicando una actualización. La pantalla se abrirá al terminar.") !=
                  std::string::npos,
              !c.worker_recorded)
        << desktop.stdout_text;
    EXPECT_EQ(read_json_file(updates_ / "status.json").at("message"),
              "No se completó la actualización. Se restauró la versión anterior.");
    for (const char* gone : {"request.json", "installing.json", "worker-active.json"})
      EXPECT_FALSE(fs::exists(updates_ / gone)) << gone;
    EXPECT_EQ(call("/api/v1/desktop/updates").at("version"), "0.17.6");
    // The next round must begin with a stopped table, or its desktop command would not go through
    // a fresh start.
    ASSERT_EQ(service(install_, "stop").exit_code, 0);
  }
}

}  // namespace
}  // namespace zivora::testing
