// The update job on real folders, launched over the stand-in installation
// of the launch's tests: what the job installs, keeps or brings back.
#include "services/update_worker/worker_job.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/file_bytes.h"
#include "platform/process.h"
#include "services/update_worker/interrupted_update.h"
#include "shared/updates/update_files.h"
#include "support/eventually.h"
#include "support/message_of.h"
#include "support/sanitized_build.h"
#include "support/temp_dir.h"
#include "update_launch/launch_fixture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateJobTest : public UpdateLaunchTest {
 protected:
  update_worker::JobTimings timings() const {
    update_worker::JobTimings timings;
    timings.host_lock = 2s;
    timings.installer = 30s;
    timings.stop = 10s;
    timings.host_check = {40, 1000ms, 100ms};
    return timings;
  }

  void run(const fs::path& recovery) {
    update_worker::run_job(fs::canonical(config_), recovery / "update-job.json", timings());
  }
};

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

// The new version passed its check and status.json cannot be written then
// (as on a full data disk; here a folder stands in its place): the job
// ends as installed, nothing is undone, and the request stays, so that
// the next start takes the job up and writes the status once it can.
TEST_F(UpdateJobTest, AStatusThatCannotBeWrittenAfterTheCheckKeepsTheNewVersion) {
  const fs::path status_file = updates_ / "status.json";
  const std::string block =
      "rm -f '" + status_file.string() + "'; mkdir -p '" + status_file.string() + "/held';";
  const fs::path recovery = launch({"0.17.7", 0, 0, "", block});
  EXPECT_NO_THROW(run(recovery));
  EXPECT_NE(read_file(program_ / updates::kProgramName).find("0.17.7"), std::string::npos);
  EXPECT_EQ(read_file(program_ / "web" / "index.html"), "new page");
  EXPECT_EQ(read_file(served_), "0.17.7\n");
  EXPECT_TRUE(fs::is_directory(status_file / "held"));
  EXPECT_TRUE(fs::exists(updates_ / "installing.json"));
  EXPECT_TRUE(eventually_has("0.17.7 --service desktop --config"));
  EXPECT_EQ(calls().find("--service stop"), std::string::npos);
  EXPECT_TRUE(fs::exists(recovery / "saved-data" / "state.protected"));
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
  // This stand-in installer keeps no journal of what it placed: the
  // recovery copy alone tells that the new version added it.
  EXPECT_FALSE(fs::exists(program_ / "web" / "added.js"));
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

// The worker cut off between the status that says why its update failed
// and the withdrawal of the request (at its first write of status.json
// after the installer failed): the request is still there, and the next
// start takes the job up, which brings the old version back again and says
// why; never a request withdrawn with no word.
TEST_F(UpdateJobTest, AJobCutBeforeItsFailureIsToldKeepsItsRequestForTheNextStart) {
  const std::string old_program = read_file(program_ / updates::kProgramName);
  const fs::path recovery = launch({"0.17.7", 2});
  // Its writes of status.json: "installing", then the failed installer's
  // digest; cut at the second.
  const std::vector<std::string> traced = {"strace",
                                           "-qq",
                                           "-o",
                                           "/dev/null",
                                           "-P",
                                           (updates_ / "status.json").string(),
                                           "-e",
                                           "trace=rename,renameat,renameat2",
                                           "-e",
                                           "inject=rename,renameat,renameat2:signal=SIGKILL:when=2",
                                           ZIVORA_TEST_BINARY_DIR
                                           "/tests/updates/worker/zivora_update_job",
                                           std::to_string(source().port()),
                                           fs::canonical(config_).string(),
                                           (recovery / "update-job.json").string()};
  const platform::RunResult cut = platform::run(under_strace(traced), 120s);
  ASSERT_NE(cut.exit_code, 0) << cut.stderr_tail;
  ASSERT_EQ(status().at("phase"), "installing") << "the cut came elsewhere";
  EXPECT_TRUE(fs::exists(updates_ / "installing.json")) << "withdrawn with no word of why";

  // The next start: the killed worker's job taken up, and run.
  ASSERT_TRUE(update_worker::take_up_interrupted_update(config_));
  update_worker::resume_job(fs::canonical(config_), recovery / "update-job.json", timings());
  EXPECT_EQ(status().at("phase"), "error");
  EXPECT_EQ(status().at("message"), "La actualización falló. Se recuperó la versión anterior.");
  EXPECT_EQ(status().at("failedInstallerSha256"), sha256_);
  EXPECT_FALSE(fs::exists(updates_ / "installing.json"));
  EXPECT_EQ(read_file(program_ / updates::kProgramName), old_program);
  EXPECT_EQ(read_file(served_), "0.17.6\n");
}

}  // namespace
}  // namespace zivora::testing
