#include "app/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/program/command_line.h"
#include "base/program/error_report.h"
#include "common/exit_request.h"
#include "support/temp_dir.h"

namespace zivora::program {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> seen_arguments;

void remember_arguments() { seen_arguments = command_line(); }
void exit_zero() { throw ExitRequest::with_status(0); }
void exit_two() { throw ExitRequest::with_status(2); }
void exit_with_message() { throw ExitRequest::with_message("La cámara no responde"); }
void refuse() { throw ExitRequest::refusal("Ya hay una mesa abierta"); }
std::filesystem::path named_folder;
void fail_in_named_folder() {
  if (!named_folder.empty()) set_error_log_folder(named_folder);
  throw std::runtime_error("sin red");
}
void fail_deep() { throw std::runtime_error("disco lleno"); }
void fail_with_address() {
  throw std::runtime_error("rtsp://admin:cla/ve#1@127.0.0.1:554/stream: Invalid argument");
}

const app::ServiceRow kTable[] = {
    {"recorder", remember_arguments},
    {"center", remember_arguments},
    {"desktop", remember_arguments},
    {"zero", exit_zero},
    {"two", exit_two},
    {"message", exit_with_message},
    {"fail", fail_deep},
    {"address", fail_with_address},
    {"refused", refuse},
    {"center-update", fail_in_named_folder},
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen_arguments.clear();
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  }
  std::string program() const { return fs::read_symlink("/proc/self/exe").string(); }
  fs::path default_log() const { return dir.path() / "KorvaneZivoraZ9Q" / "launcher-error.log"; }
  TempDir dir;
};

TEST(DefaultService, ChosenByFileNameWhenInstalled) {
  struct Case {
    std::string program;
    bool compiled;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"C:/Apps/KorvaneZivoraCenter.exe", true, "center"},
      {"/opt/zivora/KORVANEZIVORACENTER", true, "center"},
      {"/opt/zivora/korvanezivoracenter.bin.exe", true, "desktop"},
      {"/opt/zivora/KorvaneZivoraZ9Q", true, "desktop"},
      {"/opt/zivora/KorvaneZivoraCenter", false, "recorder"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::default_service(c.program, c.compiled), c.expected) << c.program;
}

TEST(LaboratoryGate, OpensTheCenterAndTheUpdateServicesOnlyWithTheirProfiles) {
  struct Case {
    std::string service;
    bool center_profile;
    bool pilot;
    bool allowed;
    std::string asked;  // which question the gate put
  };
  const std::vector<Case> cases = {
      {"center", true, false, true, "center"},       {"center", false, true, false, "center"},
      {"update", false, true, true, "pilot"},        {"check-update", true, false, false, "pilot"},
      {"center-update", false, true, true, "pilot"}, {"center-update", true, false, false, "pilot"},
      {"recorder", false, false, true, ""},          {"desktop", false, false, true, ""},
  };
  for (const Case& c : cases) {
    std::string asked;
    const bool allowed = app::laboratory_allows(
        c.service,
        [&] {
          asked += "center";
          return c.center_profile;
        },
        [&] {
          asked += "pilot";
          return c.pilot;
        });
    EXPECT_EQ(allowed, c.allowed) << c.service << " " << c.center_profile << c.pilot;
    EXPECT_EQ(asked, c.asked) << c.service;
  }
}

TEST_F(EntryTest, SelectorIsTakenOnlyAsTheFirstTwoArguments) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> service_sees;
  };
  const std::string p = program();
  const std::vector<Case> cases = {
      {{p, "--service", "recorder", "--config", "c.json"}, {p, "--config", "c.json"}},
      {{p, "--config", "c.json", "--service", "recorder"},
       {p, "--config", "c.json", "--service", "recorder"}},
      {{p, "--service"}, {p, "--service"}},
      {{p, "--service=recorder"}, {p, "--service=recorder"}},
  };
  for (const Case& c : cases) {
    seen_arguments.clear();
    EXPECT_EQ(app::run_entry(c.arguments, true, kTable), 0);
    EXPECT_EQ(seen_arguments, c.service_sees);
  }
}

TEST_F(EntryTest, NormalEndsLeaveNoReport) {
  EXPECT_EQ(app::run_entry({program(), "--service", "recorder"}, true, kTable), 0);
  EXPECT_EQ(app::run_entry({program(), "--service", "zero"}, true, kTable), 0);
  EXPECT_FALSE(fs::exists(default_log()));
}

TEST_F(EntryTest, UnknownServiceIsOneLineAndNoReport) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{program(), "--service", "Recorder"},
        std::vector<std::string>{program(), "--service", "", "--config",
                                 (dir.path() / "state" / "config.json").string()}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app::run_entry(arguments, true, kTable), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(app::kUnknownService) + "\n");
  }
  EXPECT_FALSE(fs::exists(default_log()));
  EXPECT_FALSE(fs::exists(dir.path() / "state"));
}

// As the installed program starts: reports are appended, never rewritten,
// and the state folder's log is private to the account.
TEST_F(EntryTest, AbnormalEndsAreAppendedPrivatelyInTheDefaultStateFolder) {
  std::string name = program();
  std::string service = "--service", fail = "fail";
  char* argv[] = {name.data(), service.data(), fail.data()};
  const mode_t before = umask(022);
  ::testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(app::run_entry(3, argv, true, kTable), 1);
  ::testing::internal::GetCapturedStderr();
  umask(before);
  const std::string report = testing::read_file(default_log());
  const size_t first = report.find("std::runtime_error: disco lleno\n");
  ASSERT_NE(first, std::string::npos) << report;
  EXPECT_NE(report.find("std::runtime_error: disco lleno\n", first + 1), std::string::npos);
  EXPECT_EQ(fs::status(default_log()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EntryTest, AbnormalEndsCarryTheirStatusAndAppendReports) {
  const fs::path config = dir.path() / "nested" / "state" / "config.json";
  const std::string c = config.string();
  ::testing::internal::CaptureStderr();
  // A usage error and a handled refusal are no abnormal end: no report.
  EXPECT_EQ(app::run_entry({program(), "--service", "two", "--config", c}, true, kTable), 2);
  EXPECT_EQ(app::run_entry({program(), "--service", "refused", "--config", c}, true, kTable), 1);
  EXPECT_FALSE(fs::exists(config.parent_path() / "launcher-error.log"));
  EXPECT_EQ(app::run_entry({program(), "--service", "message", "--config", c}, true, kTable), 1);
  EXPECT_EQ(app::run_entry({program(), "--service", "fail", "--config", c}, true, kTable), 1);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stderr_text.find("Ya hay una mesa abierta\n"), std::string::npos);
  EXPECT_EQ(stderr_text.find("Traceback"), stderr_text.rfind("Traceback")) << stderr_text;
  EXPECT_NE(stderr_text.find("La cámara no responde"), std::string::npos);
  EXPECT_NE(stderr_text.find("std::runtime_error: disco lleno"), std::string::npos);

  const std::string report = testing::read_file(config.parent_path() / "launcher-error.log");
  const size_t message = report.find("ExitRequest: La cámara no responde\n");
  const size_t failure = report.find("std::runtime_error: disco lleno\n");
  EXPECT_EQ(report.find("ExitRequest: 2\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("Ya hay una mesa abierta"), std::string::npos) << report;
  ASSERT_NE(message, std::string::npos) << report;
  ASSERT_NE(failure, std::string::npos) << report;
  EXPECT_LT(message, failure);
  // The trace reaches the function that threw.
  EXPECT_NE(report.find("fail_deep"), std::string::npos) << report;
  EXPECT_FALSE(fs::exists(default_log()));
}

TEST_F(EntryTest, TheCenterWorkerReportsOnlyInTheFolderItNames) {
  const fs::path config = dir.path() / "state" / "config.json";
  const fs::path center = dir.path() / "center-data";
  for (const fs::path& folder : {fs::path(), center}) {
    named_folder = folder;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app::run_entry({program(), "--service", "center-update", "--config", config.string()},
                             true, kTable),
              1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("sin red"), std::string::npos);
  }
  named_folder.clear();
  EXPECT_NE(testing::read_file(center / "launcher-error.log").find("sin red"), std::string::npos);
  EXPECT_EQ(testing::read_file(center / "launcher-error.log").find("sin red"),
            testing::read_file(center / "launcher-error.log").rfind("sin red"));
  EXPECT_FALSE(fs::exists(config.parent_path()));
  EXPECT_FALSE(fs::exists(default_log()));
  // The next service of the process reports beside its configuration again.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(
      app::run_entry({program(), "--service", "fail", "--config", config.string()}, true, kTable),
      1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(config.parent_path() / "launcher-error.log"));
}

TEST_F(EntryTest, ReportsHideTheUserPartOfAddresses) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app::run_entry({program(), "--service", "address"}, true, kTable), 1);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  const std::string report = testing::read_file(default_log());
  for (const std::string& text : {stderr_text, report}) {
    EXPECT_NE(text.find("rtsp://***@127.0.0.1:554/stream: Invalid argument\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("cla/ve"), std::string::npos) << text;
  }
}

TEST_F(EntryTest, ConfigStandingLastMeansNoReport) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app::run_entry({program(), "--service", "fail", "--config"}, true, kTable), 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(default_log()));
}

TEST_F(EntryTest, ReportFailuresAreIgnored) {
  const fs::path blocker = dir.path() / "file";
  testing::write_file(blocker, "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(
      app::run_entry({program(), "--service", "two", "--config", (blocker / "c.json").string()},
                     true, kTable),
      2);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace zivora::program
