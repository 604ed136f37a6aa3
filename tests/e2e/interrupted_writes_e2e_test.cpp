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
  zivora::testing::SmallVolume volume(128);
  if (!volume.mounted()) GTEST_SKIP() << volume.refusal();
  // The floor: 32 MiB; the recording goes on with an eighth more free.
  TableProcess table({{"mediaDirectory", volume.path().string()}, {"minimumFreeMB", 32}});
  const Reply opened = table.table("POST", "/api/v1/tables/mesa-01/sessions",
                                   {{"Authorization", kBearer},
                                    {"Content-Type", "application/json"},
                                    {"Idempotency-Key", "disco-lleno"}},
                                   zivora::testing::session_opening("disco-lleno").dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string sid = opened.json().at("id").get<std::string>();
  const fs::path folder = volume.path() / sid;
  const auto parts = [&] {
    const Reply timeline = table.admin("GET", "/api/v1/sessions/" + sid + "/timeline");
    return timeline.status == 200 ? timeline.json().at("segments") : Value::array();
  };
  ASSERT_TRUE(eventually([&] { return parts().size() >= 2; }, 90s))
      << "the test camera never reached the recorder";

  // Something else fills the volume to below the floor.
  const std::uintmax_t left = 28ull << 20;
  const fs::path filler = volume.path() / "relleno.bin";
  const std::uintmax_t available = volume.available();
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
  EXPECT_EQ(zivora::testing::unlisted_parts(folder), std::vector<std::string>{});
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

}  // namespace
