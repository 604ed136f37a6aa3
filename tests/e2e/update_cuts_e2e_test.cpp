// A venue's bad day: an update of the installed test flavour cut off at
// every step a power cut or a crash can meet it (the update worker at each
// state of the installer's journal and at renames spread through its copy,
// the new version's host during its check), and then exactly what a venue
// does next, one ordinary start of the desktop. Each table must come back
// recording, on the old version or a whole new one as status.json says,
// with no request or temporary left and every part it had recorded still
// listed and decoding. The tables run side by side against one update
// source stand-in; loopback only, no display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "platform/process.h"
#include "shared/updates/update_files.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/updates/standin_process.h"
#include "venue_table.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// Tables updating at once: enough to keep the table within minutes on two
// cores, few enough that none of them starves.
constexpr int kTablesAtOnce = 3;
constexpr const char* kOld = "0.17.6";
constexpr const char* kNew = "0.17.7";
// A file only the new release has.
constexpr const char* kAddedFile = "web/solo-en-la-nueva.txt";

// A flavour without its debugging sections.
fs::path stripped(const std::string& built, const fs::path& path) {
  const auto result = platform::run({"objcopy", "--strip-debug", built, path.string()}, 300s);
  if (result.exit_code != 0) fs::copy_file(built, path, fs::copy_options::overwrite_existing);
  return path;
}

std::size_t files_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    count += entry.is_regular_file();
  return count;
}

struct Cut {
  std::string step;  // what the row is named by
  std::string at;    // ZIVORA_CUT_AT for the new release
  // Where the installer's journal stood when the cut came: its phase and
  // the files it had begun to copy.
  std::string phase;
  std::size_t written = 0;
  // What the start ends with: the new version kept, or the old one and
  // status.json's message for it.
  bool kept = false;
  std::string message = "No se completó la actualización. Se restauró la versión anterior.";
};

// The phase and the names written of the one native installation journal
// of a table.
std::pair<std::string, std::size_t> journal_of(const VenueTable& table) {
  const fs::path base = table.updates() / "native-recovery";
  if (!fs::exists(base)) return {"", 0};
  for (const auto& folder : fs::directory_iterator(base)) {
    const Value journal = Value::parse(read_file(folder.path() / "transaction.json"));
    return {journal.at("phase").get<std::string>(), journal.at("written").size()};
  }
  return {"", 0};
}

class UpdateCutE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("DISPLAY");
    builds_ = new TempDir();
    stripped(ZIVORA_QA_UPDATES, *builds_ / "current");
    lay_out_program(*builds_ / "next", stripped(ZIVORA_QA_UPDATES_NEXT, *builds_ / "next-program"));
    write_file(*builds_ / "next" / kAddedFile, "nueva");
    source_ = new UpdateStandIn(UpdateStandIn::anchored_port());
    source_->publish_program(*builds_ / "next", kNew, kNew);
  }

  static void TearDownTestSuite() {
    delete source_;
    delete builds_;
  }

  static fs::path build(const std::string& name) { return *builds_ / name; }

  // The worker is gone with the request still there (a cut), or it ended
  // on its own.
  static bool cut_or_settled(const VenueTable& table) {
    const Value config = {{"_configPath", table.config().string()}};
    if (fs::exists(table.updates() / "worker-active.json"))
      return !updates::worker_active(config) && fs::exists(table.updates() / "installing.json");
    const Value status = updates::read_object(table.updates() / "status.json");
    return !fs::exists(table.updates() / "installing.json") &&
           (status.value("phase", "") == "current" || status.value("phase", "") == "error");
  }

  static void bad_day(const Cut& cut) {
    SCOPED_TRACE("update cut: " + cut.step);
    VenueTable table;
    lay_out_program(table.program(), build("current"));
    write_file(table.program() / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + table.config().string() + "\n");
    table.configure();

    const platform::RunResult opened = table.service("desktop", {{"ZIVORA_CUT_AT", cut.at}});
    ASSERT_EQ(opened.exit_code, 0) << opened.stderr_tail;
    const auto before = table.record("antes", 2);
    ASSERT_TRUE(before) << "the test camera never reached the recorder";
    table.call("/api/v1/desktop/updates/apply", Value::object());
    ASSERT_TRUE(eventually([&] { return cut_or_settled(table); }, 240s))
        << read_file(table.updates() / "worker.log");
    const auto [phase, written] = journal_of(table);
    ASSERT_EQ(phase, cut.phase) << "the cut came elsewhere";
    if (cut.written != 0) ASSERT_EQ(written, cut.written) << "the cut came elsewhere";

    // What the venue does next.
    const platform::RunResult start = table.service("desktop");
    ASSERT_EQ(start.exit_code, 0) << start.stderr_tail << read_file(table.updates() / "worker.log");
    const auto after = table.record("despues", 1, 120s);
    EXPECT_TRUE(after) << "the table does not record after the start";

    const Value status = updates::read_object(table.updates() / "status.json");
    const bool updated = status.value("phase", "") == "current";
    EXPECT_EQ(updated, cut.kept) << status.dump();
    if (updated) EXPECT_EQ(status.value("installedVersion", ""), kNew);
    if (!updated) EXPECT_EQ(status.value("message", ""), cut.message);
    EXPECT_EQ(table.answering_version(), updated ? kNew : kOld) << status.dump();
    EXPECT_EQ(read_file(table.program() / "KorvaneZivoraZ9Q"),
              read_file(updated ? build("next-program") : build("current")))
        << "the program folder holds a mix of two versions";
    EXPECT_EQ(fs::exists(table.program() / kAddedFile), updated)
        << "the program folder holds a mix of two versions";
    for (const char* request : {"request.json", "installing.json", "worker-active.json"})
      EXPECT_FALSE(fs::exists(table.updates() / request)) << request;
    EXPECT_EQ(table.temporaries(), std::vector<std::string>{});
    EXPECT_EQ(table.check(*before), "");
    table.service("stop");
    std::cout << "[ cut      ] " + cut.step + ": " + (updated ? kNew : kOld) + "\n" << std::flush;
  }

  static TempDir* builds_;
  static UpdateStandIn* source_;
};

TempDir* UpdateCutE2ETest::builds_ = nullptr;
UpdateStandIn* UpdateCutE2ETest::source_ = nullptr;

TEST_F(UpdateCutE2ETest, OneOrdinaryStartBringsEveryTableBackAfterACutAtEachStep) {
  const std::size_t copies = files_in(build("next"));
  const std::string middle = std::to_string(copies / 2), last = std::to_string(copies);
  const std::vector<Cut> cuts = {
      {"worker killed at the installer's journal \"preparing\"", "preparing", "preparing"},
      {"worker killed at the installer's journal \"backed-up\"", "backed-up", "backed-up"},
      {"worker killed at the first \"replacing\"", "replacing:1", "replacing", 1},
      {"worker killed at the first copy's rename", "copy:1", "replacing", 1},
      {"worker killed at a rename in the middle of the copy", "copy:" + middle, "replacing",
       copies / 2},
      {"worker killed at the last copy's rename", "copy:" + last, "replacing", copies},
      {"worker killed at the installer's journal \"program-ready\"", "program-ready",
       "program-ready", copies, true},
      {"worker killed by the new host's start, during its check", "host-start", "program-ready",
       copies, true},
      {"new host ended during the worker's check", "host-dies", "program-ready", copies, false,
       "La actualización falló. Se recuperó la versión anterior."},
  };
  std::mutex lock;
  std::condition_variable freed;
  int running = 0;
  std::vector<std::thread> tables;
  for (const Cut& cut : cuts) {
    {
      std::unique_lock guard(lock);
      freed.wait(guard, [&] { return running < kTablesAtOnce; });
      ++running;
    }
    tables.emplace_back([&, cut] {
      bad_day(cut);
      std::lock_guard guard(lock);
      --running;
      freed.notify_one();
    });
  }
  for (std::thread& table : tables) table.join();
}

// The update cut off once its new version was installed, then the old
// version installed again with the script before any start: the next start
// withdraws the request and keeps what the script installed.
TEST_F(UpdateCutE2ETest, AReinstallAfterTheUpdateIsNeverUndoneByALaterStart) {
  VenueTable table;
  lay_out_program(table.program(), build("current"));
  write_file(table.program() / "install-owner.ini",
             "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + table.config().string() + "\n");
  table.configure();
  ASSERT_EQ(table.service("desktop", {{"ZIVORA_CUT_AT", "program-ready"}}).exit_code, 0);
  const auto before = table.record("antes", 2);
  ASSERT_TRUE(before);
  table.call("/api/v1/desktop/updates/apply", Value::object());
  ASSERT_TRUE(eventually([&] { return cut_or_settled(table); }, 240s));
  ASSERT_EQ(read_file(table.program() / "KorvaneZivoraZ9Q"), read_file(build("next-program")));

  lay_out_program(*builds_ / "reinstalled", build("current"));
  const platform::RunResult reinstalled =
      table.run({ZIVORA_INSTALL_SCRIPT, "--program", table.program().string(), "--config",
                 table.config().string(), "--no-start", (*builds_ / "reinstalled").string()});
  ASSERT_EQ(reinstalled.exit_code, 0) << reinstalled.stderr_tail;

  const platform::RunResult start = table.service("desktop");
  ASSERT_EQ(start.exit_code, 0) << start.stderr_tail << read_file(table.updates() / "worker.log");
  EXPECT_TRUE(table.record("despues", 1, 120s));
  EXPECT_EQ(table.answering_version(), kOld);
  EXPECT_EQ(read_file(table.program() / "KorvaneZivoraZ9Q"), read_file(build("current")));
  EXPECT_FALSE(fs::exists(table.updates() / "installing.json"));
  EXPECT_EQ(table.check(*before), "");
  table.service("stop");
}

}  // namespace
}  // namespace zivora::testing
