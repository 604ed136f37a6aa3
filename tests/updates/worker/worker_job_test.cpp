// The hand-over and the update job on real folders, with stand-in programs
// (shell scripts under the program's name) and a stand-in table server
// that answers once a stand-in host has started: what the launcher leaves,
// and what the job installs, keeps or brings back.
#include "services/update_worker/worker_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/file_bytes.h"
#include "common/http_server.h"
#include "common/random.h"
#include "common/sqlite.h"
#include "platform/process.h"
#include "services/update_worker/interrupted_update.h"
#include "shared/update_launch/launcher.h"
#include "shared/updates/installer_package.h"
#include "shared/updates/update_files.h"
#include "shared/updates/update_profile.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/message_of.h"
#include "support/sanitized_build.h"
#include "support/temp_dir.h"
#include "support/updates/standin_process.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value read_json_file(const fs::path& path) { return json::parse_strict(read_file(path)); }

// One update source for the whole binary; the worker reads the profile in
// force, so it is set before any update code runs.
UpdateStandIn& source() {
  static UpdateStandIn standin;
  static const bool trusted = [] {
    updates::use_update_profile(UpdateStandIn::profile(standin.port()));
    return true;
  }();
  (void)trusted;
  return standin;
}

// How a stand-in program behaves.
struct Behaviour {
  std::string version;     // what its host's table server reports
  int install_status = 0;  // of install-native, which copies its stage
  int stop_status = 0;
  // Run for install-native instead of the copy, when given.
  std::string installer;
};

class UpdateJobTest : public ::testing::Test {
 protected:
  UpdateJobTest() {
    source();
    port_ = unused_port();
    write_file(config_, json::Value({{"port", port_}, {"apiToken", "token-1"}}).dump());
    fs::create_directories(dir_ / "state" / "data");
    sqlite::Connection::open(dir_ / "state" / "data" / "zud.avorir")
        .exec("CREATE TABLE sessions (id TEXT, status TEXT)");
    write_file(dir_ / "state" / "data" / "settings.json", R"({"a": 1})");
    program(program_, {"0.17.6"});
    write_file(program_ / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
    write_file(program_ / "web" / "index.html", "old page");
    watcher_ = std::thread([this] { serve_when_hosted(); });
  }

  ~UpdateJobTest() override {
    stopping_ = true;
    watcher_.join();
  }

  // A stand-in program folder: its executable logs each call to calls.log.
  void program(const fs::path& folder, const Behaviour& behaviour) {
    const std::string script =
        "#!/bin/sh\n"
        "echo \"" +
        behaviour.version + " $*\" >> '" + (dir_ / "calls.log").string() +
        "'\n"
        "case \"$2\" in\n"
        "  install-native) " +
        (behaviour.installer.empty()
             ? "[ " + std::to_string(behaviour.install_status) + " = 0 ] || exit " +
                   std::to_string(behaviour.install_status) +
                   "\n"
                   "    cp -a \"$4\"/. \"$6\"/ && echo '{\"installed\": true}'"
             : behaviour.installer) +
        " ;;\n"
        "  host) echo " +
        behaviour.version + " > '" + served_.string() +
        "' ;;\n"
        "  stop) rm -f '" +
        served_.string() + "'; exit " + std::to_string(behaviour.stop_status) +
        " ;;\n"
        "esac\n";
    write_file(folder / updates::kProgramName, script);
    fs::permissions(folder / updates::kProgramName, fs::perms(0755));
  }

  // The stand-in table server: up once a host ran, answering the version
  // that host reported, 503 while none runs.
  void serve_when_hosted() {
    std::unique_ptr<http::Server> server;
    while (!stopping_) {
      // A stopped table closes its port.
      if (server && !fs::exists(served_)) {
        server->stop();
        server.reset();
        table_open_ = false;
      }
      if (!server && fs::exists(served_)) {
        http::ServerOptions options;
        options.port = port_;
        server = std::make_unique<http::Server>(
            options, [this](http::Request& request, http::Response& response) {
              std::error_code error;
              if (!fs::exists(served_, error) ||
                  request.headers().get("Authorization").value_or("") != "Bearer token-1") {
                return void(response.send(503, {}, ""));
              }
              std::string version = read_file(served_);
              version.erase(version.find_last_not_of("\n") + 1);
              // The host's shell makes the file before it writes the
              // version: a table still starting.
              if (version.empty()) return void(response.send(503, {}, ""));
              const json::Value answer = {{"version", version},
                                          {"edition", updates::update_edition()},
                                          {"trustedPublisher", true}};
              response.send(200, {{"Content-Type", "application/json"}}, answer.dump());
            });
        server->start();
        table_open_ = true;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Publishes a package of the stand-in program `next`, downloads it into
  // the updates folder, requests it and launches the worker's copy.
  fs::path launch(const Behaviour& next, const std::string& stamp = "0.17.7") {
    program(dir_ / "next", next);
    write_file(dir_ / "next" / "web" / "index.html", "new page");
    write_file(dir_ / "next" / "web" / "added.js", "added");
    const fs::path package = dir_ / "package.exe";
    write_file(package, updates::pack_program(dir_ / "next", stamp));
    const json::Value published = source().publish(package, "0.17.7");
    sha256_ = published.at("sha256").get<std::string>();
    fs::create_directories(updates_);
    fs::copy_file(package, updates_ / (sha256_ + ".exe"), fs::copy_options::overwrite_existing);
    write_file(updates_ / "request.json",
               json::Value({{"manifest", published.at("manifest")}}).dump());
    write_file(updates_ / "installing.json",
               json::Value({{"requestedAt", 1}, {"requestId", uuid4_hex()}}).dump());
    update_launch::LaunchPlace place{program_, true,
                                     [](const fs::path&) { return std::uintmax_t(1) << 40; }};
    return update_launch::launch_update(config_, place);
  }

  update_worker::JobTimings timings() const {
    update_worker::JobTimings timings;
    timings.host_lock = 2s;
    timings.installer = 30s;
    timings.stop = 10s;
    timings.host_check = {40, 1000ms, 100ms};
    return timings;
  }

  std::string calls() const {
    return fs::exists(dir_ / "calls.log") ? read_file(dir_ / "calls.log") : "";
  }
  // Ends the stand-in table as a stop would, and waits until its port is
  // closed: the next job must not find it still open.
  void close_table() {
    fs::remove(served_);
    ASSERT_TRUE(eventually([&] { return !table_open_; }));
  }

  bool eventually_has(const std::string& text) const {
    return eventually([&] { return calls().find(text) != std::string::npos; });
  }
  json::Value status() const { return read_json_file(updates_ / "status.json"); }
  void run(const fs::path& recovery) {
    update_worker::run_job(fs::canonical(config_), recovery / "update-job.json", timings());
  }

  TempDir dir_;
  ScopedEnv seal_{"XDG_CONFIG_HOME", (dir_ / "seal").string()};
  fs::path config_ = dir_ / "state" / "config.json";
  fs::path updates_ = dir_ / "state" / "updates";
  fs::path program_ = dir_ / "program";
  fs::path served_ = dir_ / "served-version";
  std::string sha256_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> table_open_{false};  // the watcher's stand-in table listens
  std::thread watcher_;
};

TEST_F(UpdateJobTest, LaunchCopiesTheProgramWritesTheJobAndStartsTheCopy) {
  const std::string old_program = read_file(program_ / updates::kProgramName);
  const fs::path recovery = launch({"0.17.7"});
  EXPECT_EQ(recovery.parent_path(), updates_ / "recovery");
  EXPECT_TRUE(
      std::regex_match(recovery.filename().string(), std::regex("v0\\.17\\.7-[0-9a-f]{32}")));
  EXPECT_EQ(read_file(recovery / updates::kProgramName), old_program);
  EXPECT_EQ(read_file(recovery / "web" / "index.html"), "old page");
  const json::Value job = read_json_file(recovery / "update-job.json");
  EXPECT_EQ(job.size(), 4u);
  EXPECT_EQ(job.at("config"), fs::canonical(config_).string());
  EXPECT_EQ(job.at("installDir"), program_.string());
  EXPECT_EQ(job.at("requestId"), read_json_file(updates_ / "installing.json").at("requestId"));
  EXPECT_FALSE(fs::exists(updates_ / "request.json"));
  EXPECT_TRUE(fs::exists(updates_ / "installing.json"));
  // The copy runs as the worker, detached.
  ASSERT_TRUE(eventually_has("update --config"));
  EXPECT_NE(calls().find("--job " + (recovery / "update-job.json").string()), std::string::npos);
}

TEST_F(UpdateJobTest, LaunchRefusalsLeaveNoCopyAndKeepTheRequest) {
  struct Case {
    std::function<void()> arrange;
    std::string stamp;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {[] {}, "0.17.9", "La versión del instalador no coincide con la publicación"},
      {[this] { fs::create_directory_symlink(dir_.path(), program_ / "web" / "link"); }, "0.17.7",
       "La instalación contiene enlaces no admitidos"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(message_of([&] { launch({"0.17.7"}, c.stamp); }), c.refusal);
    EXPECT_TRUE(fs::exists(updates_ / "request.json"));
    EXPECT_FALSE(fs::exists(updates_ / "recovery"));
  }
}

TEST_F(UpdateJobTest, ConfigurationInsideTheProgramIsRefusedBeforeAnyCopy) {
  const fs::path inside = program_ / "state" / "config.json";
  write_file(inside, read_file(config_));
  write_file(program_ / "install-owner.ini",
             "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + inside.string() + "\n");
  config_ = inside;
  updates_ = program_ / "state" / "updates";
  fs::create_directories(updates_);
  EXPECT_EQ(message_of([&] { launch({"0.17.7"}); }),
            "La carpeta de recuperación debe estar fuera del programa");
  EXPECT_FALSE(fs::exists(updates_ / "recovery"));
}

TEST_F(UpdateJobTest, FreeSpaceMustCoverTwoCopiesTheInstallerAndAMargin) {
  program(dir_ / "next", {"0.17.7"});
  const fs::path package = dir_ / "package.exe";
  write_file(package, updates::pack_program(dir_ / "next", "0.17.7"));
  const json::Value published = source().publish(package, "0.17.7");
  fs::create_directories(updates_);
  fs::copy_file(package, updates_ / (published.at("sha256").get<std::string>() + ".exe"));
  const std::uintmax_t needed =
      2 * update_launch::program_size(program_) + fs::file_size(package) + 268435456;
  for (const std::uintmax_t free : {needed - 1, needed}) {
    write_file(updates_ / "request.json",
               json::Value({{"manifest", published.at("manifest")}}).dump());
    update_launch::LaunchPlace place{program_, true, [free](const fs::path&) { return free; }};
    const std::string refusal = message_of([&] { update_launch::launch_update(config_, place); });
    EXPECT_EQ(refusal,
              free < needed ? "Falta espacio para respaldar e instalar la actualización" : "");
  }
}

TEST_F(UpdateJobTest, SuccessfulJobLeavesTheNewVersionRunning) {
  const fs::path recovery = launch({"0.17.7"});
  run(recovery);
  EXPECT_EQ(read_file(program_ / "web" / "index.html"), "new page");
  EXPECT_NE(read_file(program_ / updates::kProgramName).find("0.17.7"), std::string::npos);
  const json::Value state = status();
  EXPECT_EQ(state.at("phase"), "current");
  EXPECT_EQ(state.at("message"), "Actualización instalada correctamente");
  EXPECT_EQ(state.at("installedVersion"), "0.17.7");
  EXPECT_EQ(state.at("recoveryFolder"), recovery.string());
  EXPECT_FALSE(state.contains("failedInstallerSha256"));
  EXPECT_FALSE(fs::exists(updates_ / "installing.json"));
  EXPECT_TRUE(fs::exists(recovery / "saved-data" / "state.protected"));
  EXPECT_TRUE(fs::exists(recovery / "saved-data" / "package" / updates::kProgramName));
  EXPECT_TRUE(eventually_has("0.17.7 --service desktop --config"));
  EXPECT_EQ(calls().find("--service stop"), std::string::npos);
}

TEST_F(UpdateJobTest, FailedInstallerOrNewVersionBringsTheOldProgramAndStateBack) {
  struct Case {
    Behaviour next;
    std::string error;
  };
  // The settings change while the new program installs, after they were
  // saved and before the update fails; the saved ones return.
  const std::string change_settings =
      "printf '%s' '{\"a\": 2}' > '" + (dir_ / "state" / "data" / "settings.json").string() + "'; ";
  const std::vector<Case> cases = {
      {{"0.17.7", 0, 0, change_settings + "exit 2"},
       "El instalador no pudo completar la actualización (código 2)"},
      {{"0.17.8", 0, 0, change_settings + "cp -a \"$4\"/. \"$6\"/ && echo '{\"installed\": true}'"},
       "La versión instalada no coincide con la publicación"},
  };
  const std::string old_program = read_file(program_ / updates::kProgramName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    close_table();
    fs::remove(dir_ / "calls.log");
    write_file(dir_ / "state" / "data" / "settings.json", R"({"a": 1})");
    const fs::path recovery = launch(c.next);
    EXPECT_EQ(message_of([&] { run(recovery); }), c.error);
    EXPECT_EQ(read_file(program_ / updates::kProgramName), old_program);
    EXPECT_EQ(read_file(program_ / "web" / "index.html"), "old page");
    EXPECT_EQ(read_file(dir_ / "state" / "data" / "settings.json"), R"({"a": 1})");
    EXPECT_EQ(read_json_file(dir_ / "state" / "state-restore-journal.json").value("phase", ""),
              "complete");
    const json::Value state = status();
    EXPECT_EQ(state.at("phase"), "error");
    EXPECT_EQ(state.at("message"), "La actualización falló. Se recuperó la versión anterior.");
    EXPECT_EQ(state.at("failedInstallerSha256"), sha256_);
    EXPECT_EQ(state.at("recoveryFolder"), recovery.string());
    EXPECT_FALSE(fs::exists(updates_ / "installing.json"));
    EXPECT_EQ(read_file(served_), "0.17.6\n");
    EXPECT_TRUE(eventually_has("0.17.6 --service desktop"));
    fs::remove(updates_ / "status.json");
  }
  // This stand-in installer keeps no journal of what it placed, so what the
  // new version added stays; the old program's files are back.
  EXPECT_TRUE(fs::exists(program_ / "web" / "added.js"));
}

TEST_F(UpdateJobTest, FailureBeforeTheInstallerOnlyStartsTheCurrentHost) {
  // A recovery copy already used, and a state that capture takes but a
  // restore would refuse (too many files).
  const std::vector<std::function<void(const fs::path&)>> arrangements = {
      [](const fs::path& recovery) { fs::create_directory(recovery / "saved-data"); },
      [this](const fs::path&) {
        for (int i = 0; i < 500; ++i)
          write_file(dir_ / "state" / "data" / ("f" + std::to_string(i) + ".json"), "{}");
      },
  };
  for (const auto& arrange : arrangements) {
    close_table();
    fs::remove(dir_ / "calls.log");
    fs::remove(updates_ / "status.json");
    const fs::path recovery = launch({"0.17.7"});
    arrange(recovery);
    EXPECT_FALSE(message_of([&] { run(recovery); }).empty());
    const json::Value state = status();
    EXPECT_EQ(state.at("phase"), "error");
    EXPECT_EQ(state.at("message"), "La actualización falló. Se recuperó la versión anterior.");
    EXPECT_FALSE(state.contains("failedInstallerSha256"));
    EXPECT_EQ(read_file(served_), "0.17.6\n");
    EXPECT_EQ(calls().find("install-native"), std::string::npos);
    EXPECT_FALSE(fs::exists(updates_ / "installing.json"));
    EXPECT_NE(read_file(program_ / updates::kProgramName).find("0.17.6"), std::string::npos);
  }
}

TEST_F(UpdateJobTest, NewVersionThatCannotStopKeepsEverythingForManualRecovery) {
  const fs::path recovery = launch({"0.17.8", 0, 1});
  EXPECT_EQ(message_of([&] { run(recovery); }),
            "La versión instalada no coincide con la publicación");
  EXPECT_NE(read_file(program_ / updates::kProgramName).find("0.17.8"), std::string::npos);
  EXPECT_EQ(status().at("message"),
            "La actualización falló; revisa el respaldo local antes de reanudar.");
  EXPECT_EQ(status().at("failedInstallerSha256"), sha256_);
  EXPECT_TRUE(fs::exists(updates_ / "installing.json"));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "state-restore-journal.json"));
}

TEST_F(UpdateJobTest, JobOutsideTheRecoveryFolderIsRefusedUntouched) {
  const fs::path recovery = launch({"0.17.7"});
  const json::Value job = read_json_file(recovery / "update-job.json");
  write_file(dir_ / "elsewhere" / "update-job.json", job.dump());
  json::Value self = job;
  self["installDir"] = (recovery / "self-job").string();
  write_file(recovery / "self-job" / "update-job.json", self.dump());
  for (const fs::path& file :
       {dir_ / "elsewhere" / "update-job.json", recovery / "self-job" / "update-job.json"}) {
    EXPECT_EQ(message_of([&] { update_worker::run_job(fs::canonical(config_), file, timings()); }),
              "Carpeta de actualización inválida");
  }
  EXPECT_FALSE(fs::exists(updates_ / "status.json"));
  EXPECT_TRUE(fs::exists(updates_ / "installing.json"));
}

// A start that finds a request its worker left behind: a request that got a
// recovery copy has its job taken up by that copy's worker (--resume); one
// that never did is withdrawn.
TEST_F(UpdateJobTest, AStartTakesUpTheJobOfItsRequestOrWithdrawsARequestWithoutOne) {
  const fs::path recovery = launch({"0.17.7"});
  ASSERT_TRUE(eventually_has("update --config"));
  const json::Value job = read_json_file(recovery / "update-job.json");
  fs::remove(dir_ / "calls.log");
  struct Case {
    std::string request_id;
    bool taken_up;
  };
  for (const Case& c : {Case{"otra-solicitud", false}, Case{job.value("requestId", ""), true}}) {
    SCOPED_TRACE(c.request_id);
    write_file(updates_ / "installing.json",
               json::Value({{"requestedAt", 1}, {"requestId", c.request_id}}).dump());
    write_file(updates_ / "worker-active.json",
               R"({"pid": 2147483647, "created": 1, "path": "/gone/KorvaneZivoraZ9Q"})");
    EXPECT_EQ(update_worker::take_up_interrupted_update(config_), c.taken_up);
    if (c.taken_up) {
      EXPECT_TRUE(eventually_has("update --config " + fs::canonical(config_).string() + " --job " +
                                 (recovery / "update-job.json").string() + " --resume"));
      EXPECT_TRUE(fs::exists(updates_ / "installing.json"));
    } else {
      EXPECT_EQ(status().at("message"), update_worker::kUpdateNotCompleted);
      for (const char* gone : {"request.json", "installing.json", "worker-active.json"})
        EXPECT_FALSE(fs::exists(updates_ / gone)) << gone;
    }
  }
}

// The worker cut off while it undid a new version that failed its check
// (at the first file it copied back): the job taken up again undoes it
// whole, the program and the state as they were before.
TEST_F(UpdateJobTest, AJobCutOffWhileItUndidTheNewVersionIsUndoneWholeWhenTakenUp) {
  const std::string old_program = read_file(program_ / updates::kProgramName);
  const std::string change_settings = "printf '%s' '{\"a\": 2}' > '" +
                                      (dir_ / "state" / "data" / "settings.json").string() +
                                      "'; cp -a \"$4\"/. \"$6\"/ && echo '{\"installed\": true}'";
  // Published as 0.17.7, its host answers 0.17.8: the job undoes it.
  const fs::path recovery = launch({"0.17.8", 0, 0, change_settings});
  const std::vector<std::string> job = {
      ZIVORA_TEST_BINARY_DIR "/tests/updates/worker/zivora_update_job",
      std::to_string(source().port()), fs::canonical(config_).string(),
      (recovery / "update-job.json").string()};
  // The job's renames once through, on a copy of its folders, to find the
  // first copy back.
  const auto renames = [&](const std::string& inject) {
    std::vector<std::string> traced = {"strace", "-qq",
                                       "-o",     (dir_ / "renames").string(),
                                       "-e",     "trace=rename,renameat,renameat2"};
    if (!inject.empty()) traced.insert(traced.end(), {"-e", inject});
    traced.insert(traced.end(), job.begin(), job.end());
    return platform::run(under_strace(traced), 120s);
  };
  fs::copy(dir_ / "state", dir_ / "state-before", fs::copy_options::recursive);
  fs::copy(program_, dir_ / "program-before", fs::copy_options::recursive);
  renames("");
  std::size_t first_copy_back = 0, count = 0;
  std::istringstream listed(read_file(dir_ / "renames"));
  for (std::string line; std::getline(listed, line);) {
    ++count;
    if (first_copy_back == 0 && line.find(program_.string()) != std::string::npos &&
        line.find(".restore-") != std::string::npos) {
      first_copy_back = count;
    }
  }
  ASSERT_NE(first_copy_back, 0u) << read_file(dir_ / "renames");
  close_table();
  fs::remove_all(dir_ / "state");
  fs::remove_all(program_);
  fs::rename(dir_ / "state-before", dir_ / "state");
  fs::rename(dir_ / "program-before", program_);

  const auto cut = renames("inject=rename,renameat,renameat2:signal=SIGKILL:when=" +
                           std::to_string(first_copy_back));
  ASSERT_NE(cut.exit_code, 0) << cut.stderr_tail;
  ASSERT_TRUE(fs::exists(recovery / "saved-data" / "rolling-back.json"));

  update_worker::resume_job(fs::canonical(config_), recovery / "update-job.json", timings());
  EXPECT_EQ(read_file(program_ / updates::kProgramName), old_program);
  EXPECT_EQ(read_file(program_ / "web" / "index.html"), "old page");
  EXPECT_EQ(read_file(dir_ / "state" / "data" / "settings.json"), R"({"a": 1})");
  EXPECT_EQ(status().at("message"), "La actualización falló. Se recuperó la versión anterior.");
  EXPECT_EQ(status().at("failedInstallerSha256"), sha256_);
  EXPECT_FALSE(fs::exists(updates_ / "installing.json"));
  EXPECT_EQ(read_file(served_), "0.17.6\n");
}

}  // namespace
}  // namespace zivora::testing
