// The kiosk record and its closing, without a display: a stand-in browser
// (a copy of sh named "chromium", looping) is its own window and closes on
// SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "contract/identity/atomic_json.h"
#include "shared/host_control/kiosk_browser.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::json::Value;
using zivora::platform::Process;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::write_file;

// The window record and the edge-profile folder lie in state_, one level above the dataDir named
// in config_.
class KioskWindowTest : public ::testing::Test {
 protected:
  KioskWindowTest() {
    ::unsetenv("DISPLAY");
    fs::create_directories(state_ / "data");
    fs::create_directories(state_ / "bin");
    fs::copy_file("/bin/sh", browser_);
    config_ = {{"dataDir", (state_ / "data").string()}};
  }

  // With sh -c, what follows the script becomes $0 and $1. The loop ignores them, but they show in
  // the process's command line, where the profile search finds them.
  Process start_browser(const std::string& profile_argument, const std::string& extra = "") {
    std::vector<std::string> argv = {browser_.string(), "-c", "while :; do sleep 0.2; done",
                                     profile_argument};
    if (!extra.empty()) argv.push_back(extra);
    return Process::spawn(argv, {});
  }
  std::string own_profile() const {
    return "--user-data-dir=" + (state_.path() / "edge-profile").string();
  }
  Value record() { return Value::parse(read_file(state_ / "desktop-window.json")); }

  TempDir state_;
  fs::path browser_ = state_ / "bin" / "chromium";
  Value config_;
};

TEST_F(KioskWindowTest, RegistersTheStartedBrowserAndClosesItPolitely) {
  Process browser = start_browser(own_profile());
  ASSERT_TRUE(zivora::host_control::register_window(config_, browser));
  const Value stored = record();
  EXPECT_EQ(stored["pid"], browser.pid());
  EXPECT_EQ(stored["path"], browser_.string());
  // The file is compared byte for byte, so key order and spacing count as well.
  EXPECT_EQ(read_file(state_ / "desktop-window.json"), zivora::json::compact_canonical(stored));

  EXPECT_TRUE(zivora::host_control::close_window(config_));
  // A process ended by a signal reports its negative number, here -15.
  EXPECT_EQ(browser.wait_for(5s), -SIGTERM);
  EXPECT_FALSE(zivora::host_control::force_close_window(config_));
}

TEST_F(KioskWindowTest, ForcesOnlyTheRegisteredProcess) {
  Process browser = start_browser(own_profile());
  ASSERT_TRUE(zivora::host_control::register_window(config_, browser));
  Value stale = record();
  // The pid still fits but the creation time is off by one, as when a pid has passed to another
  // process. Neither call may signal it, and close_window does not turn to the profile search
  // either, though this browser has the right profile.
  stale["created"] = stale["created"].get<std::uint64_t>() + 1;
  zivora::identity::atomic_json(zivora::host_control::registration_path(config_), stale);
  EXPECT_FALSE(zivora::host_control::close_window(config_));
  EXPECT_FALSE(zivora::host_control::force_close_window(config_));
  EXPECT_TRUE(browser.running());

  ASSERT_TRUE(zivora::host_control::register_window(config_, browser));
  EXPECT_TRUE(zivora::host_control::force_close_window(config_));
  EXPECT_EQ(browser.wait_for(5s), -SIGKILL);
}

TEST_F(KioskWindowTest, WithoutAUsableRecordTheProfileFolderFindsTheKiosk) {
  // Two processes that must survive: one has the right profile but a --type argument, the other a
  // folder of the same name under a different path.
  Process helper = start_browser(own_profile(), "--type=renderer");
  Process other = start_browser("--user-data-dir=/elsewhere/edge-profile");
  Process kiosk = start_browser(own_profile());

  // A record that is an object with an unusable pid stops both calls; no search follows.
  for (const char* broken : {R"({"pid":"123"})", R"({"pid":1.5})", R"({"pid":null})"}) {
    write_file(zivora::host_control::registration_path(config_), broken);
    EXPECT_FALSE(zivora::host_control::close_window(config_)) << broken;
    EXPECT_FALSE(zivora::host_control::force_close_window(config_)) << broken;
  }
  write_file(zivora::host_control::registration_path(config_), "[1]");
  // Forcing needs a record and never searches. It is tried first because close_window below finds
  // the kiosk by its profile and writes a new record for it.
  EXPECT_FALSE(zivora::host_control::force_close_window(config_));
  EXPECT_TRUE(zivora::host_control::close_window(config_));
  EXPECT_EQ(record()["pid"], kiosk.pid());
  EXPECT_EQ(kiosk.wait_for(5s), -SIGTERM);
  EXPECT_TRUE(helper.running());
  EXPECT_TRUE(other.running());
}

TEST_F(KioskWindowTest, IdentityNeedsTheExpectedProgram) {
  Process browser = start_browser(own_profile());
  // The program name is compared without regard to case, and by the file's name: the copy of sh
  // does not pass as "sh".
  const auto identity = zivora::platform::process_identity(browser.pid(), "CHROMIUM");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->path, browser_.string());
  EXPECT_FALSE(zivora::platform::process_identity(browser.pid(), "sh"));
  browser.kill();
  // A killed child keeps its pid until it is waited for, so the wait comes before the last
  // question.
  browser.wait_for(5s);
  EXPECT_FALSE(zivora::platform::process_identity(browser.pid(), "chromium"));
}

}  // namespace
