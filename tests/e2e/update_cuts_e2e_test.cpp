// A venue's bad day: an update of the installed test flavour cut off at
// every step a power cut or a crash can meet it (the update worker at each
// state of the installer's journal and at renames spread through its copy,
// the installer alone while its worker lives, the new version's host
// during its check, a program folder whose volume runs out of space), and
// then exactly what a venue does next, one ordinary start of the desktop.
// Each table must come back recording, on the old version or a whole new
// one as status.json says, with no request or temporary left, installer
// journals that tell what the program folder holds, and every part it had
// recorded still listed and decoding. The tables run side by side against
// one update source stand-in; loopback only, no display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "common/http_client.h"
#include "common/json.h"
#include "common/sha256.h"
#include "contract/center_protect/center_protect.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "shared/updates/update_files.h"
#include "support/center_control.h"
#include "support/center_update/center_programs.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/small_volume.h"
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

// The program volume of a row: none (the home's own), one too small for
// the new version beside the old, or one with room that another writer
// fills while the installer copies.
enum class Volume { kHome, kTooSmall, kFilledDuringCopy };

struct Cut {
  std::string step;  // what the row is named by
  std::string at;    // ZIVORA_CUT_AT for the new release
  // Where the installer's journal stood when the cut came: its phase (none
  // to check when empty) and the files it had begun to copy.
  std::string phase;
  std::size_t written = 0;
  // What the start ends with: the new version kept, or the old one and
  // status.json's message for it.
  bool kept = false;
  std::string message = "No se completó la actualización. Se restauró la versión anterior.";
  Volume volume = Volume::kHome;
};

constexpr const char* kOldBack = "La actualización falló. Se recuperó la versión anterior.";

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

// What is wrong with the native installation journals of a table: a
// "preparing" one or a temporary left behind, or one that claims its
// program ready while the program folder holds another.
std::string journal_faults(const VenueTable& table) {
  const fs::path base = table.updates() / "native-recovery";
  std::string faults;
  if (!fs::exists(base)) return faults;
  for (const auto& folder : fs::directory_iterator(base)) {
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().extension() == ".tmp")
        faults += "a journal temporary stayed: " + entry.path().filename().string() + "; ";
    }
    const fs::path file = folder.path() / "transaction.json";
    if (!fs::exists(file)) {
      faults += "a recovery folder without a journal stayed; ";
      continue;
    }
    const Value journal = Value::parse(read_file(file));
    const std::string phase = journal.at("phase").get<std::string>();
    if (phase == "preparing") faults += "a \"preparing\" journal stayed; ";
    if (phase != "program-ready") continue;
    for (const Value& name : journal.at("written")) {
      const fs::path placed = table.program() / name.get<std::string>();
      if (!fs::exists(placed) ||
          file_sha256_hex(placed) !=
              journal.at("candidateHashes").at(name.get<std::string>()).get<std::string>()) {
        faults +=
            "a \"program-ready\" journal over another program (" + name.get<std::string>() + "); ";
        break;
      }
    }
  }
  return faults;
}

// What the update's workers and the hosts they started said, to tell why
// a start ended elsewhere.
std::string update_logs(const VenueTable& table) {
  std::string logs;
  for (const char* log : {"worker.log", "restart.log"}) {
    const fs::path file = table.updates() / log;
    logs += std::string("\n--- ") + log + "\n" + (fs::exists(file) ? read_file(file) : "(none)");
  }
  return logs;
}

class UpdateCutE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("DISPLAY");
    builds_ = new TempDir();
    lay_out_program(*builds_ / "old-layout", stripped(ZIVORA_QA_UPDATES, *builds_ / "current"));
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
    // Its own end: with the request withdrawn, or kept when it could not
    // bring a table back.
    const Value status = updates::read_object(table.updates() / "status.json");
    return status.value("phase", "") == "current" || status.value("phase", "") == "error";
  }

  // The size of a RAM disk for the program folder of a row: the old
  // program and half the new one, or both and room to spare.
  static std::uintmax_t volume_size(Volume volume) {
    const std::uintmax_t old_program = ram_disk_pages(*builds_ / "old-layout");
    const std::uintmax_t next_program = fs::file_size(build("next-program"));
    return volume == Volume::kTooSmall ? old_program + next_program / 2
                                       : old_program + next_program + (48u << 20);
  }

  static void bad_day(const Cut& cut) {
    SCOPED_TRACE("update cut: " + cut.step);
    VenueTable table(cut.volume == Volume::kHome ? "P" : "volumen/P");
    std::optional<SmallVolume> volume;
    platform::EnvOverrides cut_at = {{"ZIVORA_CUT_AT", cut.at}};
    if (cut.volume != Volume::kHome) {
      std::string why;
      volume = SmallVolume::mount(table.home() / "volumen", volume_size(cut.volume), why);
      ASSERT_TRUE(volume) << why;
      cut_at.emplace_back("ZIVORA_FILL_FILE", (volume->folder() / "relleno").string());
    }
    lay_out_program(table.program(), build("current"));
    write_file(table.program() / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + table.config().string() + "\n");
    table.configure();

    const platform::RunResult opened = table.service("desktop", cut_at);
    ASSERT_EQ(opened.exit_code, 0) << opened.stderr_tail;
    const auto before = table.record("antes", 2);
    ASSERT_TRUE(before) << "the test camera never reached the recorder";
    table.call("/api/v1/desktop/updates/apply", Value::object());
    ASSERT_TRUE(eventually([&] { return cut_or_settled(table); }, 240s)) << update_logs(table);
    const auto [phase, written] = journal_of(table);
    if (!cut.phase.empty()) {
      ASSERT_EQ(phase, cut.phase) << "the cut came elsewhere" << update_logs(table);
    }
    if (cut.written != 0) {
      ASSERT_EQ(written, cut.written) << "the cut came elsewhere" << update_logs(table);
    }

    // What the venue does next.
    const platform::RunResult start = table.service("desktop");
    ASSERT_EQ(start.exit_code, 0) << start.stderr_tail << update_logs(table);
    const auto after = table.record("despues", 1, 120s);
    EXPECT_TRUE(after) << "the table does not record after the start";

    const Value status = updates::read_object(table.updates() / "status.json");
    const bool updated = status.value("phase", "") == "current";
    EXPECT_EQ(updated, cut.kept) << status.dump() << update_logs(table);
    if (updated) {
      EXPECT_EQ(status.value("installedVersion", ""), kNew);
    } else {
      EXPECT_EQ(status.value("message", ""), cut.message);
    }
    EXPECT_EQ(table.answering_version(), updated ? kNew : kOld) << status.dump();
    EXPECT_EQ(read_file(table.program() / "KorvaneZivoraZ9Q"),
              read_file(updated ? build("next-program") : build("current")))
        << "the program folder holds a mix of two versions";
    EXPECT_EQ(fs::exists(table.program() / kAddedFile), updated)
        << "the program folder holds a mix of two versions";
    for (const char* request : {"request.json", "installing.json", "worker-active.json"})
      EXPECT_FALSE(fs::exists(table.updates() / request)) << request;
    EXPECT_EQ(table.temporaries(), std::vector<std::string>{});
    EXPECT_EQ(journal_faults(table), "");
    EXPECT_EQ(table.check(*before), "");
    table.service("stop");
    if (cut.volume != Volume::kHome) {
      // Every later start on the same volume: the same program, nothing left.
      const platform::RunResult again = table.service("desktop");
      EXPECT_EQ(again.exit_code, 0) << again.stderr_tail;
      EXPECT_EQ(table.answering_version(), updated ? kNew : kOld);
      EXPECT_EQ(table.temporaries(), std::vector<std::string>{});
      table.service("stop");
    }
    std::cout << "[ cut      ] " + cut.step + ": " + (updated ? kNew : kOld) + "\n" << std::flush;
  }

  // The rows side by side, a few at a time.
  static void run_side_by_side(const std::vector<Cut>& cuts) {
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
      {"new host ended during the worker's check", "host-dies", "rolled-back", copies, false,
       kOldBack},
      {"installer died alone at its journal \"program-ready\", its worker living on",
       "alone:program-ready", "", copies, false, kOldBack},
  };
  run_side_by_side(cuts);
}

// The program folder on a volume of its own (a RAM disk; mounting it needs
// root, which CI has): too small for the new version beside the old one,
// or filled by another writer while the installer copies. Either way the
// update fails before the old program is lost, and every start after it
// runs the old version with no temporary left.
TEST_F(UpdateCutE2ETest, AProgramVolumeWithoutRoomForTheUpdateKeepsTheOldVersionRunning) {
  {
    TempDir probe;
    std::string why;
    if (!SmallVolume::mount(probe / "volumen", 1 << 20, why)) GTEST_SKIP() << why;
  }
  const std::string middle = std::to_string(files_in(build("next")) / 2);
  run_side_by_side({
      {"program volume too small for the new version", "", "", 0, false, kOldBack,
       Volume::kTooSmall},
      {"program volume filled by another writer during the copy", "fill:" + middle, "rolled-back",
       0, false, kOldBack, Volume::kFilledDuringCopy},
  });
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
  ASSERT_EQ(start.exit_code, 0) << start.stderr_tail << update_logs(table);
  EXPECT_TRUE(table.record("despues", 1, 120s));
  EXPECT_EQ(table.answering_version(), kOld);
  EXPECT_EQ(read_file(table.program() / "KorvaneZivoraZ9Q"), read_file(build("current")));
  EXPECT_FALSE(fs::exists(table.updates() / "installing.json"));
  EXPECT_EQ(table.check(*before), "");
  table.service("stop");
}

// The venue Center updating itself, its worker cut off: as it starts
// right after the launch, during its installer (half-way, or with every
// file copied, a child of the installer still at work), by the new
// Center it started for its check, and as it begins to undo a failed
// installer. Then exactly what the operator does next, one ordinary start
// of the Center from its program folder, which must end with a working
// Center on the old version (its program folder exactly, the new
// version's added file gone) or the whole new one as status.json says, no
// request, record or temporary left, and nothing the killed worker started
// still running.
struct CenterCut {
  std::string name;  // the row's test name
  std::string step;
  std::string at;         // ZIVORA_CUT_AT for the Center that schedules the update
  std::string installer;  // what the installer stand-in does
  bool kept = false;
  std::string message;
};

constexpr const char* kCenterReady =
    "Centro local listo; no se inició ninguna transmisión pública.";

class CenterUpdateCutE2ETest : public ::testing::Test {
 protected:
  CenterUpdateCutE2ETest() {
    ::unsetenv("DISPLAY");
    fs::create_directories(data / "authority");
    write_file(data / "authority" / "state.json", "old accounts");
    center_program(program, ZIVORA_QA_UPDATES, center_marker(data, port));
    center_program(next, ZIVORA_QA_UPDATES_NEXT, "");
    write_file(next / kAddedFile, "nueva");
    // A child of the installer that would go on working if it outlived
    // the worker.
    fs::copy_file("/bin/sleep", child);
  }
  ~CenterUpdateCutE2ETest() override {
    if (center) center->stop(5s);
    if (platform::loopback_port_answers(port, 200ms)) {
      platform::run({(program / "KorvaneZivoraCenter").string(), "--service", "center", "--stop",
                     "--data-dir", data.string(), "--port", std::to_string(port)},
                    20s);
    }
    for (const int pid : running_from(dir.path())) ::kill(pid, SIGKILL);
  }

  // The processes whose executable is `place` or lies below it.
  static std::vector<int> running_from(const fs::path& place) {
    std::vector<int> found;
    for (const int pid : platform::own_processes()) {
      const std::string executable = platform::process_executable(pid).string();
      if (executable == place.string() || executable.starts_with(place.string() + "/"))
        found.push_back(pid);
    }
    return found;
  }
  bool worker_running() const {
    for (const int pid : platform::own_processes())
      for (const std::string& argument : platform::process_arguments(pid))
        if (argument == "center-update") return true;
    return false;
  }

  void start_center(const platform::EnvOverrides& env = {}) {
    fs::remove(dir / "center.log");
    platform::SpawnOptions options;
    options.out = platform::Redirect::append_to(dir / "center.log");
    options.err = options.out;
    options.cwd = program;
    options.env_overrides = env;
    center = platform::Process::spawn(
        {(program / "KorvaneZivoraCenter").string(), "--service", "center", "--data-dir",
         data.string(), "--port", std::to_string(port), "--no-browser"},
        options);
  }
  bool ready() { return read_file(dir / "center.log").find(kCenterReady) != std::string::npos; }
  std::string token() {
    return center_protect::protect(
        Value::parse(read_file(data / "center.json")).at("control").get<std::string>(), true);
  }
  http::ClientResponse call(const std::string& method, const std::string& path,
                            const Value& body = Value::object()) {
    http::ClientRequest request = center_control_request(
        method, "http://127.0.0.1:" + std::to_string(port) + path, token(), body);
    request.timeout = 10s;
    return http::fetch(request);
  }
  std::string phase() {
    return Value::parse(call("GET", "/api/updates").body).at("phase").get<std::string>();
  }

  void bad_day(const CenterCut& cut) {
    SCOPED_TRACE("Center update cut: " + cut.step);
    source.publish_center(
        center_installer(dir / "installer", kNew, dir / "arguments.txt", cut.installer), kNew);
    start_center({{"ZIVORA_CUT_AT", cut.at}});
    ASSERT_TRUE(eventually([&] { return ready(); }, 30s)) << read_file(dir / "center.log");
    EXPECT_EQ(call("POST", "/api/updates/configure",
                   {{"manifestUrl", source.center_manifest_url()},
                    {"channel", "preview"},
                    {"automatic", false}})
                  .status,
              200);
    call("POST", "/api/updates/check");
    ASSERT_TRUE(eventually([&] { return phase() == "available"; })) << phase();
    call("POST", "/api/updates/download");
    ASSERT_TRUE(eventually([&] { return phase() == "ready"; })) << phase();
    EXPECT_EQ(call("POST", "/api/updates/install").status, 200);
    EXPECT_EQ(call("POST", "/api/quit").status, 200);
    EXPECT_EQ(center->wait_for(30s), std::optional<int>(0));
    center.reset();
    // The cut: the worker is gone with the update unfinished.
    ASSERT_TRUE(eventually([&] { return !worker_running(); }, 120s))
        << read_file(data / "updates" / "worker.log");
    ASSERT_TRUE(fs::exists(data / "updates" / "installing.json")) << "the cut came elsewhere";
    EXPECT_TRUE(eventually([&] { return running_from(dir / "installer-child").empty(); }, 60s))
        << "a child of the killed worker's installer outlived it";

    // What the operator does next.
    start_center();
    ASSERT_TRUE(eventually([&] { return ready() || !center->running(); }, 600s));
    ASSERT_TRUE(ready()) << read_file(dir / "center.log")
                         << read_file(data / "updates" / "worker.log");
    const Value status = updates::read_object(data / "updates" / "status.json");
    const bool updated = status.value("phase", "") == "current";
    EXPECT_EQ(updated, cut.kept) << status.dump();
    EXPECT_EQ(status.value("message", ""), cut.message) << status.dump();
    EXPECT_EQ(Value::parse(call("GET", "/api/updates").body).at("version"), updated ? kNew : kOld);
    EXPECT_EQ(read_file(program / "KorvaneZivoraCenter"),
              read_file(updated ? next / "KorvaneZivoraCenter" : old_program()))
        << "the program folder holds a mix of two versions";
    EXPECT_EQ(fs::exists(program / kAddedFile), updated)
        << "the program folder holds a mix of two versions";
    if (!updated) {
      EXPECT_EQ(files_below(program), files_below(old_program().parent_path()))
          << "the old Center's program folder, and nothing else";
    }
    for (const char* left : {"installing.json", "worker-active.json"})
      EXPECT_FALSE(fs::exists(data / "updates" / left)) << left;
    std::vector<std::string> temporaries;
    for (const auto& entry : fs::recursive_directory_iterator(program)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp") || name.find(".restore-") != std::string::npos ||
          name.ends_with(".native-partial"))
        temporaries.push_back(name);
    }
    EXPECT_EQ(temporaries, std::vector<std::string>{});
    EXPECT_EQ(read_file(data / "authority" / "state.json"), "old accounts");
  }

  // The files below a program folder or its recovery copy, but what the
  // copy holds beside the program (the job and the saved settings).
  static std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(folder).string();
      if (name == "center-update-job.json" || name == "saved-center-data") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) files.insert(name);
    }
    return files;
  }

  // The old Center's executable as the recovery copy kept it.
  fs::path old_program() {
    for (const auto& entry : fs::directory_iterator(data / "updates" / "recovery"))
      return entry.path() / "KorvaneZivoraCenter";
    return {};
  }

  TempDir dir;
  fs::path data = dir / "datos";
  fs::path program = dir / "programa";
  fs::path next = dir / "siguiente";
  fs::path child = dir / "installer-child";
  std::uint16_t port = unused_port();
  UpdateStandIn source{UpdateStandIn::anchored_port()};
  std::optional<platform::Process> center;
};

void PrintTo(const CenterCut& cut, std::ostream* out) { *out << cut.step; }

class CenterUpdateCut : public CenterUpdateCutE2ETest,
                        public ::testing::WithParamInterface<CenterCut> {};

TEST_P(CenterUpdateCut, OneOrdinaryStartEndsWithAWorkingCenter) { bad_day(GetParam()); }

std::vector<CenterCut> center_cuts() {
  // The installer bodies find the fixture's folders beside the program
  // folder, $target.
  const std::string next = "\"$(dirname \"$target\")/siguiente\"";
  const std::string child = "\"$(dirname \"$target\")/installer-child\"";
  const std::string copy_all = "cp -R " + next + "/. \"$target/\" || exit 3";
  const std::string copy_web = "cp -R " + next + "/web/. \"$target/web/\" || exit 3";
  // Its child at work first, then the worker killed under it.
  const std::string killed = child + " 600 &\nkill -KILL $PPID\nwait";
  return {
      {"AtItsStart", "worker killed as it starts, right after the launch", "center-worker",
       copy_all, false, "No se completó la actualización. Se restauró la versión anterior."},
      {"HalfWayThroughItsInstaller", "worker killed during its installer, half-way", "",
       copy_web + "\n" + killed, false, "Se recuperó el Centro anterior."},
      {"WithEveryFileInstalled", "worker killed during its installer, every file copied", "",
       copy_all + "\n" + killed, false, "Se recuperó el Centro anterior."},
      {"ByTheNewCentersCheck", "worker killed by the new Center's start, during its check",
       "center-restart", copy_all, true, "Centro actualizado correctamente"},
      {"AsItsRollbackBegins", "worker killed as it undoes a failed installer, at the stop",
       "center-stop", copy_all + "\nexit 3", false, "Se recuperó el Centro anterior."},
  };
}

INSTANTIATE_TEST_SUITE_P(Steps, CenterUpdateCut, ::testing::ValuesIn(center_cuts()),
                         [](const ::testing::TestParamInfo<CenterCut>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace zivora::testing
