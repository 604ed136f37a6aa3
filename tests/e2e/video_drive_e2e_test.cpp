// A table server of the development build recording onto a video drive of
// its own, as a failing USB drive treats it: writes that hang (the drive's
// file system frozen, as a controller that stops answering leaves every
// write waiting), a drive pulled under an encoder that will not end, a
// drive gone while a Center leases the table; and the orderly stops, after
// which every log is read. The drive is an ext4 image on a loop device in a
// mount namespace of the test's own, which ends with the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "e2e/table_process.h"
#include "platform/process_table.h"
#include "support/media_marker.h"
#include "support/session_folder.h"
#include "support/video_drive.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::Reply;
using zivora::testing::TableProcess;
using zivora::testing::TempDir;
using zivora::testing::VideoDrive;
using namespace std::chrono_literals;

const std::string kBearer = std::string("Bearer ") + TableProcess::kToken;
const std::string kDriveMissing =
    "Unidad de videos no disponible; reconéctala para recuperar la grabación";
const std::string kDriveNotAnswering =
    "La unidad de videos no responde; la grabación seguirá sola cuando responda";

// A request with a deadline of its own: a status 0 answer is none within it.
Reply within(const TableProcess& table, std::chrono::milliseconds deadline,
             const std::string& method, const std::string& path, const std::string& body = {},
             const std::string& key = {}) {
  zivora::http::ClientRequest request;
  request.method = method;
  request.url = table.base() + path;
  request.headers.add("Authorization", kBearer);
  if (!body.empty()) request.headers.add("Content-Type", "application/json");
  if (!key.empty()) request.headers.add("Idempotency-Key", key);
  request.body = body;
  request.timeout = zivora::testing::scaled(deadline);
  return zivora::testing::fetch_reply(request);
}

// The table on a drive of its own: the namespace entered before any thread
// runs, the drive plugged and its videos folder marked as the folder choice
// marks it.
class VideoDriveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!zivora::testing::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    std::optional<VideoDrive> made = VideoDrive::make_ext4(place_ / "venue", why);
    if (!made) GTEST_SKIP() << why;
    drive_.emplace(std::move(*made));
    drive_->plug();
  }

  // Starts the table recording into the drive, `extra` merged over its
  // configuration.
  TableProcess& start_table(Value extra = Value::object()) {
    extra["mediaDirectory"] = videos().string();
    table_.emplace(extra);
    zivora::testing::mark_media_root(videos(), table_->data());
    return *table_;
  }
  fs::path videos() const { return drive_->point() / "videos"; }

  std::string open(const std::string& occupancy) {
    const Reply opened = table_->table("POST", "/api/v1/tables/mesa-01/sessions",
                                       {{"Authorization", kBearer},
                                        {"Content-Type", "application/json"},
                                        {"Idempotency-Key", occupancy}},
                                       zivora::testing::session_opening(occupancy).dump());
    EXPECT_EQ(opened.status, 200) << opened.body;
    return opened.status == 200 ? opened.json().at("id").get<std::string>() : "";
  }
  Value view(const std::string& sid) {
    const Reply read = table_->admin("GET", "/api/v1/sessions/" + sid);
    return read.status == 200 ? read.json() : Value::object();
  }
  std::string status(const std::string& sid) { return view(sid).value("status", ""); }
  Value parts(const std::string& sid) {
    const Reply timeline = table_->admin("GET", "/api/v1/sessions/" + sid + "/timeline");
    return timeline.status == 200 ? timeline.json().at("segments") : Value::array();
  }
  // Confirmed, with `at_least` parts listed.
  bool recording(const std::string& sid, std::size_t at_least) {
    return eventually([&] { return status(sid) == "recording" && parts(sid).size() >= at_least; },
                      90s);
  }
  // The session's recorder: the process that writes parts from this
  // table's capture.
  // The session's encoder: the process that writes parts in its folder
  // (its input, with the capture's key, is never on its command line).
  std::optional<int> recorder(const std::string& sid) const {
    for (const int pid : zivora::testing::processes_naming("-segment_list")) {
      std::error_code gone;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", gone) == videos() / sid)
        return pid;
    }
    return std::nullopt;
  }
  // Every listed part of the session decodes, and none that a run left
  // torn lies beside them.
  void every_part_decodes(const std::string& sid) {
    const fs::path folder = videos() / sid;
    for (const Value& part : parts(sid))
      EXPECT_TRUE(zivora::testing::playable(folder / part.at("file").get<std::string>()));
    EXPECT_EQ(zivora::testing::unlisted_parts(folder), std::vector<std::string>{});
  }

  TempDir place_;
  std::optional<VideoDrive> drive_;
  std::optional<TableProcess> table_;
};

// A drive whose writes hang under a live recording: the session reads
// interrupted, with the drive's reason, once its index has stood still for
// the stall limit, while every other request of the table goes on answering
// within its own deadline, a start and a clip of another session too. Once
// the drive answers again the recording goes on by itself, and every part
// it lists decodes.
TEST_F(VideoDriveE2E, AFrozenDriveIsInterruptedWhileTheTableAnswersAndTheThawLetsItGoOn) {
  TableProcess& table = start_table();
  const std::string older = table.closed_recording("anterior", 2);
  const std::string sid = open("congelada");
  ASSERT_TRUE(recording(sid, 2)) << "the test camera never reached the recorder";

  std::string why;
  ASSERT_TRUE(drive_->freeze(why)) << why;
  struct Probe {
    const char* name;
    std::chrono::milliseconds deadline;
    std::function<Reply()> ask;
  };
  const std::string clip = Value{{"start", 0}, {"end", 2}}.dump();
  const Probe probes[] = {
      {"the session's status", 10s,
       [&] { return within(table, 10s, "GET", "/api/v1/sessions/" + sid); }},
      {"a start", 10s,
       [&] {
         return within(table, 10s, "POST", "/api/v1/tables/mesa-01/sessions",
                       zivora::testing::session_opening("otra").dump(), "otra");
       }},
      {"a clip of another session", 10s,
       [&] {
         return within(table, 10s, "POST", "/api/v1/sessions/" + older + "/clips", clip,
                       "clip-anterior");
       }},
      {"the list", 10s, [&] { return within(table, 10s, "GET", "/api/v1/sessions"); }},
      {"health", 10s, [&] { return within(table, 10s, "GET", "/api/v1/health"); }},
  };
  const auto frozen = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> interrupted;
  // Asked round after round until a while after the interruption.
  while (std::chrono::steady_clock::now() - frozen < zivora::testing::scaled(150s) &&
         (!interrupted || std::chrono::steady_clock::now() - frozen <
                              *interrupted + zivora::testing::scaled(10s))) {
    for (const Probe& probe : probes) {
      const Reply answer = probe.ask();
      ASSERT_NE(answer.status, 0) << probe.name << " got no answer within "
                                  << probe.deadline.count() << " ms, "
                                  << std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - frozen)
                                         .count()
                                  << " s into the freeze";
      EXPECT_LT(answer.status, 500) << probe.name << ": " << answer.body;
    }
    if (!interrupted && status(sid) == "interrupted")
      interrupted = std::chrono::steady_clock::now() - frozen;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(interrupted) << "the session still reads " << status(sid);
  EXPECT_EQ(view(sid).at("error"), kDriveNotAnswering);

  drive_->thaw();
  EXPECT_TRUE(eventually([&] { return status(sid) == "recording"; }, 120s)) << status(sid);
  const std::size_t before = parts(sid).size();
  EXPECT_TRUE(eventually([&] { return parts(sid).size() >= before + 2; }, 90s));
  ASSERT_EQ(table.admin("POST", "/api/v1/sessions/" + sid + "/close").status, 200);
  every_part_decodes(sid);
}

// A drive pulled while an encoder that hears neither its stop command nor
// SIGTERM records: the session reads interrupted, with the missing drive,
// within the monitor's pass while the encoder is still being ended; its run
// stays alive until the encoder has ended, so nothing resumes beside it,
// even with the drive back; then the recording goes on by itself.
TEST_F(VideoDriveE2E, APulledDriveReadsInterruptedAtOnceWhileAnEncoderThatWillNotEndIsEnded) {
  start_table({{"ffmpeg", ZIVORA_DEAF_ENCODER}});
  const std::string sid = open("sorda");
  ASSERT_TRUE(recording(sid, 2)) << "the test camera never reached the recorder";
  const std::optional<int> encoder = recorder(sid);
  ASSERT_TRUE(encoder);

  drive_->pull();
  ASSERT_TRUE(eventually([&] { return status(sid) == "interrupted"; }, 10s)) << status(sid);
  // The encoder's grace is 10 s and SIGTERM's 5 more: it still runs.
  EXPECT_TRUE(zivora::platform::process_alive(*encoder));
  EXPECT_EQ(view(sid).at("error"), kDriveMissing);
  const Reply resumed = table_->admin("POST", "/api/v1/sessions/" + sid + "/recover");
  EXPECT_EQ(resumed.status, 503) << resumed.body;

  drive_->plug();
  // Nothing resumes beside an encoder still being ended.
  while (zivora::platform::process_alive(*encoder)) {
    ASSERT_EQ(status(sid), "interrupted");
    ASSERT_FALSE(fs::exists(videos() / sid / "recoveries.json"));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(eventually([&] { return status(sid) == "recording"; }, 60s)) << status(sid);
  const std::size_t before = parts(sid).size();
  EXPECT_TRUE(eventually([&] { return parts(sid).size() > before; }, 60s));
}

// A Center renewing its lease every 3 s while the table's drive is gone:
// each round says why in its refusal, and none records a session, until
// the drive is back.
TEST_F(VideoDriveE2E, ALeaseWhoseDriveIsGoneSaysSoAndRecordsNoSession) {
  TableProcess& table = start_table();
  const Reply issued = table.admin("POST", "/api/v1/broadcast-grants", Value::object());
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string grant = issued.json().at("id").get<std::string>();
  const std::string token = issued.json().at("token").get<std::string>();
  ASSERT_EQ(table.admin("POST", "/api/v1/desktop/obs-recording", {{"id", grant}, {"allowed", true}})
                .status,
            200);
  const auto prepare = [&] {
    return table.table("POST", "/api/v1/obs-local/prepare",
                       {{"Authorization", "Bearer " + token}, {"X-Zivora-Center", "1"}}, "{}");
  };
  const auto sessions = [&] {
    return table.database().query_one("SELECT COUNT(*) FROM sessions")->get<std::int64_t>(0);
  };

  drive_->pull();
  for (int round = 0; round < 5; ++round) {
    const Reply refused = prepare();
    EXPECT_EQ(refused.status, 503) << round << ": " << refused.body;
    EXPECT_EQ(refused.error(),
              "Reconecta la unidad de videos de la mesa; la grabación seguirá sola")
        << round;
    EXPECT_EQ(sessions(), 0) << round;
    std::this_thread::sleep_for(3s);
  }

  drive_->plug();
  const Reply recorded = prepare();
  ASSERT_EQ(recorded.status, 200) << recorded.body;
  EXPECT_EQ(recorded.json().at("ownedByCenter"), true);
  EXPECT_EQ(sessions(), 1);
}

// The orderly stop of a recording table leaves no error in any log: every
// recorder hears its stop command while the camera still feeds it, and ends
// its last part whole. With its database held by another program the parts
// are closed all the same, each line of the log saying what it could not
// write; with an encoder that will not end, one line says what it forced,
// and the part the kill tore is named as it goes. None writes an error
// report.
TEST_F(VideoDriveE2E, AnOrderlyStopLeavesNoErrorInAnyLog) {
  const std::string kForced =
      "El grabador no terminó a tiempo y se cerró a la fuerza; revisa el último fragmento de: ";
  using Lines = std::vector<std::string>;
  struct Row {
    const char* name;
    Value config;
    bool hold_database;
    // What the server's error output holds after the stop.
    std::function<void(const Lines& lines, const std::string& sid)> check;
    int exit_status;
    std::string session_end;
  };
  const Row rows[] = {
      {"a recording on the test camera", Value::object(), false,
       [](const Lines& lines, const std::string&) { EXPECT_EQ(lines, Lines{}); }, 0,
       "closed: server_shutdown"},
      {"its database held by another program", Value::object(), true,
       [](const Lines& lines, const std::string& sid) {
         // The monitor's pass may meet the held database first.
         ASSERT_FALSE(lines.empty());
         EXPECT_EQ(lines.back(), "cierre de la grabación " + sid + ": database is locked");
         for (const std::string& line : lines)
           EXPECT_TRUE(line.ends_with(": database is locked")) << line;
       },
       0, "recording"},
      {"an encoder that will not end", Value{{"ffmpeg", ZIVORA_DEAF_ENCODER}}, false,
       [&](const Lines& lines, const std::string& sid) {
         ASSERT_EQ(lines.size(), 2u);
         EXPECT_TRUE(lines[0].starts_with("fragmentos de la grabación " + sid +
                                          ": se quitó el fragmento incompleto part-"))
             << lines[0];
         EXPECT_EQ(lines[1], kForced + sid);
       },
       1, "closed: server_shutdown"},
  };
  for (const Row& row : rows) {
    table_.reset();
    TableProcess& table = start_table(row.config);
    const std::string sid = open(std::string("parada-") + row.name);
    ASSERT_TRUE(recording(sid, 2)) << row.name;
    std::optional<zivora::sqlite::Connection> holder;
    if (row.hold_database) {
      holder.emplace(table.database());
      holder->exec("BEGIN EXCLUSIVE");
    }
    const std::optional<int> ended = table.service().stop_with(SIGTERM, 120s);
    ASSERT_TRUE(ended) << row.name;
    if (holder) holder->exec("ROLLBACK");
    holder.reset();

    Lines lines;
    std::istringstream err(table.service().err_until_now());
    for (std::string line; std::getline(err, line);) {
      // Past the time stamp of log_problem's lines.
      const std::size_t text = line.find("Z ");
      lines.push_back(text == std::string::npos ? line : line.substr(text + 2));
    }
    {
      SCOPED_TRACE(row.name);
      row.check(lines, sid);
    }
    EXPECT_EQ(*ended, row.exit_status) << row.name;
    EXPECT_EQ(zivora::testing::session_end(table.data() / "zud.avorir", sid), row.session_end)
        << row.name;
    for (const auto& entry : fs::recursive_directory_iterator(drive_->point())) {
      if (entry.path().filename() == "ffmpeg.log") {
        EXPECT_EQ(zivora::testing::read_file(entry.path()), "") << row.name << ": " << entry.path();
      }
    }
    const fs::path folder = videos() / sid;
    EXPECT_EQ(zivora::testing::unlisted_parts(folder), std::vector<std::string>{}) << row.name;
    table.start();
    for (const Value& part : parts(sid))
      EXPECT_TRUE(zivora::testing::playable(folder / part.at("file").get<std::string>()))
          << row.name;
  }
}

}  // namespace
