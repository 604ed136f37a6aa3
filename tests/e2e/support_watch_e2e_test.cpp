// The service "support-watch" of the installed program as the host and a
// person at the console start it: one pass with --once, the stop file, a
// second copy beside a running one, and its wait instead of an end; and
// that only the support test flavour carries a support profile.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/protect.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SupportWatchE2ETest : public ::testing::Test {
 protected:
  SupportWatchE2ETest() {
    fs::create_directories(support_);
    write_file(config_, json::Value{{"apiToken", "token-de-prueba-con-mas-de-24-caracteres"},
                                    {"tableId", "mesa-01"},
                                    {"dataDir", "data"}}
                            .dump());
  }

  // A fresh snapshot of a table without problems: a pass that reads it
  // opens the outbox, so support.sqlite tells whether a pass ran.
  void write_snapshot() {
    const json::Value snapshot = {{"installationId", "instalacion-de-prueba"},
                                  {"events", json::Value::array()},
                                  {"collectedAt", unix_now()}};
    write_file(support_ / "performance.protected",
               json::Value{{"encrypted", identity::protect(snapshot.dump())}}.dump());
  }

  std::vector<std::string> command(bool once) const {
    std::vector<std::string> argv = {ZIVORA_INSTALLED_PROGRAM, "--service", "support-watch",
                                     "--config", config_.string()};
    if (once) argv.push_back("--once");
    return argv;
  }

  platform::RunResult once() { return platform::run(command(true), 60s); }

  bool passed() const { return fs::exists(support_ / "support.sqlite"); }

  TempDir dir_;
  fs::path config_ = dir_ / "config.json";
  fs::path support_ = dir_ / "data" / "support";
};

TEST_F(SupportWatchE2ETest, OnceRunsOnePassUnlessStoppedOrAlreadyRunning) {
  write_snapshot();
  fs::create_directory(support_ / "worker-stop");  // a folder stops it as well
  platform::RunResult result = once();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_tail;
  EXPECT_FALSE(passed());

  fs::remove(support_ / "worker-stop");
  {
    // A copy already holds the lock: the second one refuses at once, in
    // one line and no error report.
    const auto held = identity::file_lock(support_ / "worker.lock", 0s);
    result = once();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stderr_tail, "El envío de soporte de esta mesa ya está en marcha\n");
    EXPECT_FALSE(passed());
    EXPECT_FALSE(fs::exists(dir_ / "launcher-error.log"));
  }

  result = once();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_tail;
  EXPECT_TRUE(passed());
  EXPECT_EQ(result.stdout_text, "");
}

// Without --once a stop file or a held lock only make it wait, and a data
// folder that is missing is made; a termination request ends it normally.
TEST_F(SupportWatchE2ETest, WaitsInsteadOfEndingAndEndsNormallyOnRequest) {
  fs::remove_all(dir_ / "data");
  platform::SpawnOptions options;
  options.in = platform::Redirect::null();
  platform::Process watch = platform::Process::spawn(command(false), options);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(watch.running());

  // Once the folder exists it takes up the work at its next attempt.
  fs::create_directories(support_);
  write_snapshot();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!passed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(passed());

  // The stop file: the worker lets go of its lock and waits, so that a copy
  // started by hand finds the stop file.
  write_file(support_ / "worker-stop", "");
  platform::RunResult result;
  while ((result = once()).exit_code != 0 && std::chrono::steady_clock::now() < deadline + 15s)
    std::this_thread::sleep_for(250ms);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_tail;
  EXPECT_TRUE(watch.running());

  watch.terminate();
  EXPECT_EQ(watch.wait_for(20s), std::optional<int>(0));
}

// The support test flavour carries the stand-in's origin and authority;
// the delivered program neither.
TEST(DeliveredProgramTest, CarriesNoSupportProfileNorItsAuthority) {
  const std::string pem = read_file(fs::path(ZIVORA_SUPPORT_FIXTURES_DIR) / "support-test-ca.pem");
  // The first line of the certificate's base64, after its armour line.
  const std::size_t start = pem.find('\n') + 1;
  const std::string authority = pem.substr(start, pem.find('\n', start) - start);
  ASSERT_GE(authority.size(), 40u);
  const std::string origin = "https://127.0.0.1:" + std::to_string(ZIVORA_TEST_SUPPORT_PORT);
  for (const std::string& program : {std::string(ZIVORA_INSTALLED_PROGRAM),
                                     std::string(ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q")}) {
    const std::string bytes = read_file(program);
    EXPECT_EQ(bytes.find(authority), std::string::npos) << program;
    EXPECT_EQ(bytes.find(origin), std::string::npos) << program;
  }
  const std::string flavour = read_file(ZIVORA_QA_SUPPORT_PROGRAM);
  EXPECT_NE(flavour.find(authority), std::string::npos);
  EXPECT_NE(flavour.find(origin), std::string::npos);
}

}  // namespace
}  // namespace zivora::testing
