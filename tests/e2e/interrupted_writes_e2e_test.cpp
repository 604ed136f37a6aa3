// What a killed writer leaves in the folders it writes into, and the one
// ordinary start after it: each folder's owner clears the leftovers and
// keeps everything else.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/build_service.h"
#include "e2e/table_process.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/temporary_files.h"
#include "support/media_marker.h"
#include "support/session_folder.h"
#include "support/small_volume.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::fetch_local;
using zivora::testing::read_file;
using zivora::testing::Reply;
using zivora::testing::Service;
using zivora::testing::TableProcess;
using zivora::testing::TempDir;
using zivora::testing::write_file;
using namespace std::chrono_literals;

const std::string kBearer = std::string("Bearer ") + TableProcess::kToken;

// Written well before the start, as whatever a run that was killed left.
void leave(const fs::path& file) {
  write_file(file, "x");
  fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
}

std::string clip_status(TableProcess& table, const std::string& cid) {
  auto database = table.database();
  const auto row = database.query_one("SELECT status FROM clips WHERE id=?", cid);
  return row ? row->get<std::string>(0) : "absent";
}

// A clip export killed while ffmpeg writes its output: the next start fails
// the row and removes the concat list and the partial output with it.
TEST(InterruptedWritesE2E, AClipExportKilledMidWriteLeavesNothingAfterTheNextStart) {
  TableProcess table;
  const std::string sid = table.closed_recording("corte-e2e", 5);
  const fs::path clips = table.data() / "clips";

  std::string cid;
  for (int attempt = 0; attempt < 10 && cid.empty(); ++attempt) {
    const Reply created = table.table("POST", "/api/v1/sessions/" + sid + "/clips",
                                      {{"Authorization", kBearer},
                                       {"Content-Type", "application/json"},
                                       {"Idempotency-Key", "corte-" + std::to_string(attempt)}},
                                      R"({"start": 0, "end": 8})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json().at("id").get<std::string>();
    // The moment ffmpeg has begun the output, the server goes.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(clips / (id + ".partial.mp4")) && clip_status(table, id) == "exporting" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (!fs::exists(clips / (id + ".partial.mp4"))) continue;  // it ended first: again
    table.service().stop_with(SIGKILL, 10s);
    if (clip_status(table, id) == "exporting" && fs::exists(clips / (id + ".txt"))) {
      cid = id;
    } else {
      table.start();
    }
  }
  ASSERT_FALSE(cid.empty()) << "no export was caught while it wrote";

  table.start();
  EXPECT_FALSE(fs::exists(clips / (cid + ".partial.mp4")));
  EXPECT_FALSE(fs::exists(clips / (cid + ".txt")));
  EXPECT_FALSE(fs::exists(clips / (cid + ".mp4")));
  auto database = table.database();
  const auto row = database.query_one("SELECT status,error FROM clips WHERE id=?", cid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>(0), "failed");
  EXPECT_EQ(row->get<std::string>(1),
            "Exportación interrumpida por reinicio; crear otra solicitud");
  // The session's clip list shows the failed export as the row says.
  const Reply listed = table.admin("GET", "/api/v1/sessions/" + sid + "/clips");
  ASSERT_EQ(listed.status, 200) << listed.body;
  bool found = false;
  for (const Value& clip : listed.json()) {
    if (clip.at("id") != cid) continue;
    found = true;
    EXPECT_EQ(clip.at("status"), "failed") << clip;
  }
  EXPECT_TRUE(found) << listed.body;
}

std::string session_status(TableProcess& table, const std::string& sid) {
  auto database = table.database();
  const auto row = database.query_one("SELECT status FROM sessions WHERE id=?", sid);
  return row ? row->get<std::string>(0) : "absent";
}

// A video volume that fills while the table records: the recorder ends with
// its last part whole and listed, the session waits, and once the venue
// frees the space the recording goes on by itself in a new run.
TEST(InterruptedWritesE2E, AFullVideoVolumeStopsTheRecordingWholeAndItGoesOnOnceSpaceIsFreed) {
  const TempDir place;
  std::string why;
  const auto volume = zivora::testing::SmallVolume::mount(place / "videos", 128u << 20, why);
  if (!volume) GTEST_SKIP() << why;
  // The floor: 32 MiB; the recording goes on with an eighth more free.
  TableProcess table({{"mediaDirectory", volume->folder().string()}, {"minimumFreeMB", 32}});
  zivora::testing::mark_media_root(volume->folder(), table.data());
  const Reply opened = table.table("POST", "/api/v1/tables/mesa-01/sessions",
                                   {{"Authorization", kBearer},
                                    {"Content-Type", "application/json"},
                                    {"Idempotency-Key", "disco-lleno"}},
                                   zivora::testing::session_opening("disco-lleno").dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string sid = opened.json().at("id").get<std::string>();
  const fs::path folder = volume->folder() / sid;
  const auto parts = [&] {
    const Reply timeline = table.admin("GET", "/api/v1/sessions/" + sid + "/timeline");
    return timeline.status == 200 ? timeline.json().at("segments") : Value::array();
  };
  ASSERT_TRUE(eventually([&] { return parts().size() >= 2; }, 90s))
      << "the test camera never reached the recorder";

  // Something else fills the volume to below the floor.
  const std::uintmax_t left = 28ull << 20;
  const fs::path filler = volume->folder() / "relleno.bin";
  const std::uintmax_t available = fs::space(volume->folder()).available;
  ASSERT_GT(available, left);
  {
    // Written out: a sparse file takes no room.
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 20, '\0');
    for (std::uintmax_t written = 0; written < available - left; written += block.size())
      out.write(block.data(), std::min<std::uintmax_t>(block.size(), available - left - written));
  }
  ASSERT_TRUE(eventually([&] { return session_status(table, sid) == "interrupted"; }, 60s));
  EXPECT_EQ(table.admin("GET", "/api/v1/sessions/" + sid).json().at("error"), "Disco insuficiente");
  // The status follows the volume at once; the encoder closes the part it
  // was writing a moment later, and lists it.
  EXPECT_TRUE(eventually([&] { return zivora::testing::unlisted_parts(folder).empty(); }))
      << zivora::testing::unlisted_parts(folder).front();
  // The encoder closed the part it was writing: a killed one would have
  // torn it, and the sweep that removed it says so.
  EXPECT_EQ(table.service().err_until_now().find("se quitó el fragmento incompleto"),
            std::string::npos)
      << table.service().err();
  const Value before = parts();
  ASSERT_GE(before.size(), 2u);
  for (const Value& part : before) {
    const auto probe =
        zivora::platform::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                               "csv=p=0", (folder / part.at("file").get<std::string>()).string()},
                              60s);
    EXPECT_EQ(probe.exit_code, 0) << part << probe.stderr_tail;
    EXPECT_EQ(probe.stderr_tail, "") << part;
  }

  fs::remove(filler);
  ASSERT_TRUE(eventually([&] { return session_status(table, sid) == "recording"; }, 60s));
  ASSERT_TRUE(eventually([&] { return parts().size() > before.size(); }, 60s));
  const Value runs = Value::parse(read_file(folder / "recoveries.json"));
  ASSERT_EQ(runs.size(), 1u);
  const Reply closed = table.admin("POST", "/api/v1/sessions/" + sid + "/close");
  ASSERT_EQ(closed.status, 200) << closed.body;
  const Value after = parts();
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_GE(after[before.size()].at("start").get<double>(), before.back().at("end").get<double>());
  EXPECT_EQ(zivora::testing::unlisted_parts(folder), std::vector<std::string>{});
}

// Every folder a writer writes into, by the program whose start clears it,
// with the leftovers a killed writer of it leaves.
TEST(InterruptedWritesE2E, EachOwnerClearsItsFoldersAtAnOrdinaryStart) {
  struct Folder {
    const char* name;
    fs::path folder;
    std::vector<std::string> leftovers;
  };
  const std::string hex16 = "0123456789abcdef";

  TableProcess table;
  table.service().stop_with(SIGKILL, 10s);
  const fs::path state = table.folder();
  const fs::path data = table.data();
  const std::vector<Folder> table_folders = {
      {"the configuration's folder", state, {".config.json." + hex16 + ".tmp"}},
      {"the updates",
       state / "updates",
       {".status.json." + hex16 + ".tmp", std::string(64, 'a') + ".partial"}},
      {"the evidence root",
       data / "support-pilot" / "evidence",
       {".signals.json." + hex16 + ".tmp"}},
      {"an earlier run's Center live copy",
       data / "center-live-cache" / "0123456789abcdef0123456789abcdef",
       {"live.m3u8", "live.m3u8.tmp", "part-0000000001.ts", "part-0000000002.ts.tmp"}},
      {"a table's live view feed",
       data / "table-live" / hex16,
       {"live.m3u8", "live.m3u8.tmp", "part-3.ts"}},
  };

  TempDir center_dir;
  const fs::path center_data = center_dir / "centro";
  const std::vector<Folder> center_folders = {
      {"the Center's updates", center_data / "updates", {".status.json." + hex16 + ".tmp"}},
  };

  for (const auto* folders : {&table_folders, &center_folders}) {
    for (const Folder& folder : *folders) {
      fs::create_directories(folder.folder);
      for (const std::string& name : folder.leftovers) leave(folder.folder / name);
      leave(folder.folder / "notas.txt");
    }
  }

  table.start();
  write_file(center_dir / "browser.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(center_dir / "browser.sh", fs::perms::owner_all);
  const std::uint16_t center_port = zivora::testing::unused_port();
  Service center({"--service", "center", "--data-dir", center_data.string(), "--port",
                  std::to_string(center_port)},
                 {{"BROWSER", (center_dir / "browser.sh").string()},
                  {"XDG_CONFIG_HOME", (center_dir / "config").string()},
                  {"LOCALAPPDATA", (center_dir / "local").string()}});
  ASSERT_TRUE(eventually([&] { return fetch_local(center_port, "GET", "/").status != 0; }))
      << center.err();

  for (const auto* folders : {&table_folders, &center_folders}) {
    for (const Folder& folder : *folders) {
      for (const std::string& name : folder.leftovers)
        EXPECT_FALSE(fs::exists(folder.folder / name)) << folder.name << ": " << name;
      EXPECT_EQ(read_file(folder.folder / "notas.txt"), "x") << folder.name;
    }
  }
  // The configuration itself is whole and in use.
  EXPECT_EQ(Value::parse(read_file(state / "config.json")).at("tableId"), "mesa-01");
  EXPECT_EQ(table.admin("GET", "/api/v1/health").status, 200);
}

// A tracer on the running process `pid` (its threads and children) that
// ends it with SIGKILL at its first rename that names `path` (an atomic
// write's target, a rendering's partial output), or at its first rename of
// all without one: a kill or a power cut at that instant. Returns once the
// tracer holds the process. (strace's -P sees a renameat's target, but
// only the first name of a rename.)
std::unique_ptr<Service> cut_at_rename(int pid, const std::optional<fs::path>& path) {
  std::vector<std::string> arguments = {"-f", "-o", "/dev/null", "-p", std::to_string(pid)};
  if (path) arguments.insert(arguments.end(), {"-P", path->string()});
  arguments.insert(arguments.end(), {"-e", "trace=rename,renameat,renameat2", "-e",
                                     "inject=rename,renameat,renameat2:signal=SIGKILL:when=1"});
  auto tracer =
      std::make_unique<Service>(fs::path("strace"), arguments, zivora::platform::EnvOverrides{});
  EXPECT_TRUE(eventually([&] {
    tracer->wait(0ms);
    return tracer->err().find("attached") != std::string::npos;
  })) << tracer->err();
  return tracer;
}

// What a writer cut at its rename leaves in `folder`: atomic writes'
// temporaries and renderings' partial outputs.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (zivora::platform::temporary_name(name) || name.find(".partial.") != std::string::npos)
      found.push_back(entry.path());
  }
  return found;
}

// The running process of this table's `service` ("replay"), 0 when none.
int child_service(const TableProcess& table, const std::string& service) {
  for (const int pid : zivora::testing::processes_naming(table.folder().string() + "/")) {
    const auto arguments = zivora::platform::process_arguments(pid);
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == "--service" && arguments[i + 1] == service) return pid;
    }
  }
  return 0;
}

// Each folder a writer writes into, its writer killed by a tracer at the
// rename that would have finished the write, then what a venue does next:
// one ordinary start of the folder's owner, which clears what the cut left
// and keeps the rest.
TEST(InterruptedWritesE2E, AWriterKilledAtItsRenameLeavesNothingAfterItsOwnersStart) {
  TableProcess table;
  const fs::path data = table.data();
  // The newest session: the only one the screens' review renders.
  const std::string sid = table.closed_recording("corte-renombre", 5);
  const auto ordinary_start = [&] { table.start(); };

  // The diagnostic sidecar beside the table, as the host runs it; started
  // again, it is the owner of its earlier runs' folders.
  const fs::path evidence = data / "support-pilot" / "evidence";
  std::unique_ptr<Service> sidecar;
  const auto sidecar_run = [&]() -> std::string {
    try {
      return Value::parse(read_file(evidence / "status.json")).at("run").get<std::string>();
    } catch (const std::exception&) {
      return "";
    }
  };
  // Once it names its own run, it has cleared what it owns.
  const auto start_sidecar = [&] {
    const std::string earlier = sidecar_run();
    fs::remove(evidence / "watch-stop");
    sidecar = std::make_unique<Service>("diagnostic-supervisor", table.folder() / "config.json",
                                        table.folder() / "local");
    ASSERT_TRUE(eventually([&] { return !sidecar_run().empty() && sidecar_run() != earlier; }, 60s))
        << sidecar->err();
  };

  const struct {
    const char* name;
    // Cuts the writer; the folder it wrote into.
    std::function<fs::path()> cut;
    std::function<void()> start;
  } rows[] = {
      {"the support folder: the performance record",
       [&] {
         const auto tracer =
             cut_at_rename(table.service().pid(), data / "support" / "performance.protected");
         EXPECT_TRUE(table.service().wait(60s)) << "the record was never written again";
         return data / "support";
       },
       ordinary_start},
      {"the screens' review cache: a window",
       [&] {
         const int replay = child_service(table, "replay");
         EXPECT_NE(replay, 0);
         const auto tracer = cut_at_rename(replay, std::nullopt);
         const Reply window = table.replay("GET", "/api/table-review/window?sessionId=" + sid,
                                           {{"Authorization", kBearer}});
         EXPECT_TRUE(eventually([&] { return !zivora::platform::process_alive(replay); }, 60s))
             << window.status << " " << window.body;
         table.service().stop_with(SIGTERM, 30s);
         return data / "table-review-cache";
       },
       ordinary_start},
      {"the clips folder: an export's output",
       [&] {
         const fs::path clips = data / "clips";
         for (int attempt = 0; attempt < 10; ++attempt) {
           const Reply created =
               table.table("POST", "/api/v1/sessions/" + sid + "/clips",
                           {{"Authorization", kBearer},
                            {"Content-Type", "application/json"},
                            {"Idempotency-Key", "corte-clip-" + std::to_string(attempt)}},
                           R"({"start": 0, "end": 8})");
           EXPECT_EQ(created.status, 200) << created.body;
           const std::string cid = created.json().at("id").get<std::string>();
           const auto tracer = cut_at_rename(table.service().pid(), clips / (cid + ".partial.mp4"));
           if (table.service().wait(60s)) break;
           // The export ended before the tracer held the server: again.
           EXPECT_TRUE(fs::exists(clips / (cid + ".mp4")));
         }
         return clips;
       },
       ordinary_start},
      {"a session folder: the run list of a recovery",
       [&] {
         // A recording the server was killed under is interrupted once it
         // starts again; its recovery writes the run list.
         const Reply opened =
             table.table("POST", "/api/v1/tables/mesa-01/sessions",
                         {{"Authorization", kBearer},
                          {"Content-Type", "application/json"},
                          {"Idempotency-Key", "corte-recuperar"}},
                         zivora::testing::session_opening("corte-recuperar").dump());
         EXPECT_EQ(opened.status, 200) << opened.body;
         const std::string live = opened.json().at("id").get<std::string>();
         EXPECT_TRUE(eventually([&] { return fs::exists(data / live / "part-000000.mp4"); }, 90s));
         table.service().stop_with(SIGKILL, 10s);
         table.start();
         const auto tracer = cut_at_rename(table.service().pid(), data / live / "recoveries.json");
         table.admin("POST", "/api/v1/sessions/" + live + "/recover");
         EXPECT_TRUE(table.service().wait(30s)) << "the recovery did not replace its run list";
         return data / live;
       },
       ordinary_start},
      {"the sidecar's evidence: an earlier run's folder",
       [&] {
         start_sidecar();
         const fs::path run = evidence / sidecar_run();
         const auto tracer = cut_at_rename(sidecar->pid(), run / "execution.protected");
         write_file(evidence / "watch-stop", "");
         EXPECT_TRUE(sidecar->wait(60s)) << "the sidecar did not close its run";
         return run;
       },
       [&] {
         start_sidecar();
         write_file(evidence / "watch-stop", "");
         EXPECT_TRUE(sidecar->wait(60s));
       }},
  };

  for (const auto& row : rows) {
    const fs::path folder = row.cut();
    const std::vector<fs::path> left = leftovers(folder);
    ASSERT_FALSE(left.empty()) << row.name << ": the cut left nothing";
    // Long before the start, as a venue starts again.
    for (const fs::path& file : left)
      fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
    row.start();
    EXPECT_EQ(leftovers(folder), std::vector<fs::path>{}) << row.name;
  }
  // Whatever was written whole is there and in use.
  EXPECT_EQ(table.admin("GET", "/api/v1/sessions/" + sid + "/timeline").status, 200);
}

// The TLS identity of the Center link, written once at the first start of a
// table of the QA flavour: the server killed at that rename leaves the
// sealed private key's temporary, which the next start clears.
TEST(InterruptedWritesE2E, TheCenterLinksFirstWriteCutAtItsRenameIsClearedAtTheNextStart) {
  zivora::testing::TempDir keys;
  zivora::testing::ScopedEnv key_folder{"XDG_DATA_HOME", keys.path().string()};
  TableProcess table(Value{{"transmissionTlsPort", zivora::testing::unused_port()}},
                     ZIVORA_QA_CENTER_PROGRAM);
  const fs::path link = table.data() / "center-link";
  ASSERT_TRUE(fs::exists(link / "tls.json"));
  table.service().stop_with(SIGTERM, 30s);
  fs::remove(link / "tls.json");

  Service traced(
      fs::path("strace"),
      {"-f", "-o", "/dev/null", "-P", (link / "tls.json").string(), "-e",
       "trace=rename,renameat,renameat2", "-e",
       "inject=rename,renameat,renameat2:signal=SIGKILL:when=1", ZIVORA_QA_CENTER_PROGRAM,
       "--service", "recorder", "--config", (table.folder() / "config.json").string()},
      {{"LOCALAPPDATA", (table.folder() / "local").string()}});
  ASSERT_TRUE(traced.wait(120s)) << traced.err();
  const std::vector<fs::path> left = leftovers(link);
  ASSERT_EQ(left.size(), 1u) << traced.err();
  fs::last_write_time(left.front(), fs::file_time_type::clock::now() - 1h);

  table.start();
  EXPECT_EQ(leftovers(link), std::vector<fs::path>{});
  EXPECT_TRUE(fs::exists(link / "tls.json"));
}

}  // namespace
