// The session store recording a real stream with the real ffmpeg: a testsrc
// encoder serves MPEG-TS on 127.0.0.1 in the capture's address form, and
// the recorder writes 2-second MP4 parts that ffprobe must read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <regex>
#include <sstream>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/sha256.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "sessions/store_fixture.h"
#include "support/disk_mounts.h"
#include "support/media_marker.h"
#include "support/session_folder.h"
#include "support/small_volume.h"
#include "support/update_pending.h"
#include "support/video_drive.h"
#include "table/clips/clip_service.h"
#include "table/storage/video_storage.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kCamera = "Cámara o motor detenido; consulta registro local";
const std::string kDriveMissing =
    "Unidad de videos no disponible; reconéctala para recuperar la grabación";
const std::string kRestarted = "Servidor reiniciado: revisar cobertura antes de reanudar";

struct IndexLine {
  std::string file;
  double start;
  double end;
};

// The lines of a run index as ffmpeg wrote them; none when it is missing.
std::vector<IndexLine> index_lines(const fs::path& index) {
  std::vector<IndexLine> lines;
  if (!fs::exists(index)) return lines;
  std::istringstream text(read_file(index));
  std::string line;
  while (std::getline(text, line)) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() == 3)
      lines.push_back({fields[0], std::stod(fields[1]), std::stod(fields[2])});
  }
  return lines;
}

std::vector<std::string> files_of(const json::Value& parts) {
  std::vector<std::string> files;
  for (const json::Value& part : parts) files.push_back(part.at("file"));
  return files;
}

// The clock of automatic reconnection, moved by the test; it counts its
// readings so that a test can let passes go by at one reading.
struct TestClock {
  std::atomic<double> value{1000};
  std::atomic<int> readings{0};
};

class LiveRecordingTest : public ::testing::Test {
 protected:
  json::Value config() const {
    return {{"dataDir", (temp / "data").string()}, {"tableId", "mesa-01"}, {"minimumFreeMB", 1}};
  }
  std::string capture_address() const { return source.url("/capture/clave-de-captura.ts"); }

  // A Store recording with the ffmpeg of the search path.
  sessions::Store& make_store(sessions::StoreOptions options = {}) {
    options.monitor_pause = milliseconds(100);
    options.reconnection_clock = [this] {
      ++clock.readings;
      return clock.value.load();
    };
    store = std::make_unique<sessions::Store>(config(), std::move(options));
    store->set_capture_address([address = capture_address()] { return address; });
    return *store;
  }

  bool status_becomes(const std::string& sid, const std::string& status,
                      milliseconds limit = seconds(30)) {
    return eventually([&] { return status_of(*store, sid) == status; }, limit);
  }
  std::size_t count(const std::string& sid, const std::string& kind) {
    return event_details(*store, sid, kind).size();
  }
  // Lets a few monitor passes read the reconnection clock.
  void let_passes_go_by() {
    const int seen = clock.readings;
    ASSERT_TRUE(eventually([&] { return clock.readings >= seen + 3; }));
  }

  TempDir temp;
  TsSource source;
  TestClock clock;
  std::unique_ptr<sessions::Store> store;
};

TEST_F(LiveRecordingTest, RecordsFromStartToCloseAndEveryListedPartPlays) {
  // A grace longer than the test: the recorder ends in time only by its
  // stop command, which ffmpeg stops reading when an input's name takes its
  // standard input for a stream.
  sessions::StoreOptions options;
  options.stop_grace = std::chrono::minutes(10);
  make_store(std::move(options));
  const json::Value body = start_body("ocupacion-1");
  const json::Value view = store->start("mesa-01", body, "clave-panel");
  const std::string sid = view["id"];
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(view["status"], "starting");

  ASSERT_TRUE(status_becomes(sid, "recording"));
  const fs::path folder = store->media(sid);
  EXPECT_TRUE(fs::is_regular_file(folder / "part-000000.mp4"));
  const auto listed = fs::file_size(folder / "segments.csv");
  EXPECT_GT(listed, 0u);
  EXPECT_TRUE(eventually([&] { return fs::file_size(folder / "segments.csv") > listed; }));
  EXPECT_EQ(event_kinds(*store, sid),
            (std::vector<std::string>{"session.start_requested", "session.recording_started"}));

  // The same request answers its session; what would break the table's
  // rules is refused while the recording runs.
  json::Value reordered = json::Value::object();
  for (auto it = body.rbegin(); it != body.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(store->start("mesa-01", reordered, "clave-panel")["id"], sid);
  json::Value other = body;
  other["accountId"] = "cuenta-2";
  EXPECT_EQ(refusal([&] { store->start("mesa-01", other, "clave-panel"); }),
            std::make_pair(409, std::string("Clave reutilizada con otra solicitud")));
  EXPECT_EQ(
      refusal([&] { store->start("mesa-01", other, "clave-2"); }),
      std::make_pair(409, std::string("Esta ocupación ya tiene sesión; consulta la original")));
  EXPECT_EQ(refusal([&] { store->start("mesa-01", start_body("ocupacion-2"), "clave-3"); }),
            std::make_pair(409, std::string("La mesa ya tiene una sesión activa o interrumpida")));
  set_update_pending(*store, true);
  EXPECT_EQ(refusal([&] { store->start("mesa-01", start_body("ocupacion-3"), "clave-4"); }),
            std::make_pair(409, std::string("Actualización en curso; espera a que termine")));
  set_update_pending(*store, false);

  const json::Value closed = store->close(sid, "manual");
  EXPECT_EQ(closed["status"], "closed");
  EXPECT_TRUE(closed["closed"].is_string());
  EXPECT_TRUE(closed["error"].is_null()) << closed["error"];  // stopped by "q", not forced
  EXPECT_TRUE(eventually([&] { return !store->has_live_run(sid); }, seconds(60)))
      << "the recorder did not hear its stop command";
  EXPECT_EQ(store->close(sid, "otra vez"), closed);
  EXPECT_EQ(event_details(*store, sid, "session.closed"), std::vector<std::string>{"manual"});

  // Every part that the index names is there, complete and playable, and
  // the parts follow each other without gaps.
  const json::Value parts = store->segments(sid);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts.size(), index_lines(folder / "segments.csv").size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_TRUE(playable(folder / parts[i]["file"].get<std::string>()));
    if (i > 0) {
      EXPECT_NEAR(parts[i]["start"].get<double>(), parts[i - 1]["end"].get<double>(), 0.05);
    }
  }
}

TEST_F(LiveRecordingTest, OccupancyEventsOpenAndCloseARecording) {
  make_store();
  json::Value opened = {{"eventId", "venta-77"},
                        {"type", "occupancy.opened"},
                        {"tableId", "mesa-01"},
                        {"occurredAt", "2025-03-01T18:04:09Z"},
                        {"session", start_body("ocupacion-77")}};
  const json::Value first = store->incoming(opened);
  const std::string sid = first["id"];
  json::Value reordered = json::Value::object();
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(store->incoming(reordered), first);
  EXPECT_EQ(store->db([](sqlite::Connection& connection) {
    return connection.query_one("SELECT key FROM requests")->get<std::string>(0);
  }),
            "event:" + sha256_hex("venta-77"));
  ASSERT_TRUE(status_becomes(sid, "recording"));

  const json::Value closed = store->incoming({{"eventId", "venta-78"},
                                              {"type", "occupancy.closed"},
                                              {"sessionId", sid},
                                              {"occupancyId", "ocupacion-77"},
                                              {"occurredAt", "2025-03-01T19:00:00Z"}});
  EXPECT_EQ(closed["status"], "closed");
  EXPECT_EQ(event_details(*store, sid, "session.closed"), std::vector<std::string>{"korvane"});
  for (const std::string& file : files_of(store->segments(sid))) {
    EXPECT_TRUE(playable(store->media(sid) / file));
  }
}

TEST_F(LiveRecordingTest, AStalledStreamIsInterruptedAndReconnectedOnItsSchedule) {
  sessions::StoreOptions options;
  options.stall_limit = seconds(5);
  options.start_limit = seconds(20);
  make_store(options);
  const std::string sid = store->start("mesa-01", start_body("ocupacion-1"), "clave")["id"];
  const fs::path folder = store->media(sid);
  ASSERT_TRUE(status_becomes(sid, "recording"));
  ASSERT_TRUE(eventually([&] { return index_lines(folder / "segments.csv").size() >= 2; }));

  // The camera stops sending: the index stops growing. The stalled
  // recorder, which never reads its stop command while it waits for the
  // camera, still closes the part it wrote.
  source.pause();
  ASSERT_TRUE(status_becomes(sid, "interrupted"));
  EXPECT_EQ(store->session(sid)["error"], kCamera);
  ASSERT_TRUE(eventually([&] { return !store->has_live_run(sid); }));
  EXPECT_EQ(unlisted_parts(folder), std::vector<std::string>{});
  const double end = store->segments(sid).back()["end"];

  // Attempts come 5 s after the stall, then 15 s and 45 s after the one
  // before, on the reconnection clock. While the camera is gone a resumed
  // recorder ends at once and the session is interrupted again.
  source.hang_up();
  struct Step {
    double before;
    double due;
  };
  std::size_t attempts = 0;
  for (const Step& step : {Step{1004.9, 1005}, Step{1019.9, 1020}, Step{1064.9, 1065}}) {
    clock.value = step.before;
    let_passes_go_by();
    EXPECT_EQ(count(sid, "session.automatic_reconnection_requested"), attempts) << step.due;
    if (attempts == 2) source.resume();  // the third attempt finds the camera back
    clock.value = step.due;
    ASSERT_TRUE(eventually([&] {
      return count(sid, "session.automatic_reconnection_requested") == attempts + 1;
    })) << step.due;
    ++attempts;
    if (attempts < 3) {
      ASSERT_TRUE(
          eventually([&] { return count(sid, "session.recording_interrupted") == attempts + 1; }));
      EXPECT_EQ(store->session(sid)["error"], kCamera);
    }
  }
  ASSERT_TRUE(status_becomes(sid, "recording"));
  EXPECT_EQ(count(sid, "session.recovery_requested"), 3u);
  EXPECT_EQ(count(sid, "session.automatic_reconnection_failed"), 0u);

  // The third run's parts follow the first run's on the session timeline.
  const json::Value runs = json::parse_strict(read_file(folder / "recoveries.json"));
  ASSERT_EQ(runs.size(), 3u);
  const std::string third = runs[2]["index"];
  ASSERT_TRUE(eventually([&] { return !index_lines(folder / third).empty(); }));
  store->close(sid, "manual");
  const json::Value parts = store->segments(sid);
  const std::string prefix = third.substr(0, third.size() - 4) + "-";
  ASSERT_TRUE(parts.back()["file"].get<std::string>().starts_with(prefix));
  for (const json::Value& part : parts) {
    if (part["file"].get<std::string>().starts_with(prefix)) {
      EXPECT_GE(part["start"].get<double>(), runs[2]["offset"].get<double>());
      EXPECT_GE(part["start"].get<double>(), end);
    }
    EXPECT_TRUE(playable(folder / part["file"].get<std::string>()));
  }
}

// Too little space ends the recorder with its part closed, and the
// recording goes on by itself once the volume has room again, in a new run
// that follows the first on the session timeline.
TEST_F(LiveRecordingTest, LowSpaceClosesThePartAndTheRecordingResumesOnceSpaceIsBack) {
  const std::uintmax_t floor = 1048576;  // minimumFreeMB 1
  std::atomic<std::uintmax_t> free{UINTMAX_MAX};
  // The part being written when the monitor first reads too little space:
  // an encoder that closed it lists it, one killed and swept leaves none.
  fs::path folder;
  platform::Mutex writing_mutex;
  std::optional<std::vector<std::string>> writing;
  sessions::StoreOptions options;
  options.free_space = [&](const fs::path&) {
    const std::uintmax_t value = free.load();
    platform::LockGuard guard(writing_mutex);
    if (value < floor && !writing) writing = unlisted_parts(folder);
    return value;
  };
  make_store(options);
  const std::string sid = store->start("mesa-01", start_body("ocupacion-1"), "clave")["id"];
  {
    platform::LockGuard guard(writing_mutex);
    folder = store->media(sid);
  }
  ASSERT_TRUE(status_becomes(sid, "recording"));
  ASSERT_TRUE(eventually([&] { return index_lines(folder / "segments.csv").size() >= 2; }));

  free = floor - 1;
  ASSERT_TRUE(status_becomes(sid, "interrupted"));
  EXPECT_EQ(store->session(sid)["error"], "Disco insuficiente");
  ASSERT_TRUE(eventually([&] { return !store->has_live_run(sid); }));
  EXPECT_EQ(unlisted_parts(folder), std::vector<std::string>{});
  const json::Value before = store->segments(sid);
  {
    platform::LockGuard guard(writing_mutex);
    ASSERT_TRUE(writing);
    ASSERT_EQ(writing->size(), 1u);
    const std::vector<std::string> listed = files_of(before);
    EXPECT_NE(std::find(listed.begin(), listed.end(), writing->front()), listed.end())
        << writing->front();
  }
  for (const json::Value& part : before)
    EXPECT_TRUE(playable(folder / part["file"].get<std::string>()));

  // Just above the floor is not room enough: the recorder would stop again.
  free = floor + floor / 16;
  let_passes_go_by();
  EXPECT_EQ(status_of(*store, sid), "interrupted");
  free = UINTMAX_MAX;
  ASSERT_TRUE(status_becomes(sid, "recording"));
  const json::Value runs = json::parse_strict(read_file(folder / "recoveries.json"));
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(eventually(
      [&] { return !index_lines(folder / runs[0]["index"].get<std::string>()).empty(); }));
  store->close(sid, "manual");

  const json::Value parts = store->segments(sid);
  ASSERT_GT(parts.size(), before.size());
  EXPECT_GE(parts[before.size()]["start"].get<double>(), before.back()["end"].get<double>());
  for (const json::Value& part : parts)
    EXPECT_TRUE(playable(folder / part["file"].get<std::string>()));
  EXPECT_EQ(unlisted_parts(folder), std::vector<std::string>{});
}

TEST_F(LiveRecordingTest, AKilledServerLosesNoListedPartAndResumesInARecoveryRun) {
  // The server and its recorder die together, as closing its job does.
  platform::SpawnOptions host_options;
  host_options.out = platform::Redirect::pipe();
  host_options.new_process_group = true;
  platform::Process host = platform::Process::spawn(
      {ZIVORA_STORE_HOST, (temp / "data").string(), capture_address()}, host_options);
  std::string sid;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!sid.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
    char buffer[64];
    if (auto got = host.read_stdout(buffer, milliseconds(200)); got && *got > 0) {
      sid.append(buffer, *got);
    }
  }
  ASSERT_TRUE(sid.ends_with('\n')) << sid;
  sid.pop_back();
  const fs::path folder = temp / "data" / sid;
  ASSERT_TRUE(eventually([&] { return index_lines(folder / "segments.csv").size() >= 2; }));
  host.kill_group();
  ASSERT_TRUE(host.wait_for(seconds(10)));

  const std::vector<IndexLine> listed = index_lines(folder / "segments.csv");
  // The part the recorder was writing, torn, which no index names.
  const std::vector<std::string> torn = unlisted_parts(folder);
  make_store();
  const json::Value view = store->session(sid);
  EXPECT_EQ(view["status"], "interrupted");
  EXPECT_EQ(view["error"], kRestarted);
  EXPECT_EQ(unlisted_parts(folder), std::vector<std::string>{})
      << "torn before the start: " << torn.size();
  const json::Value before = store->segments(sid);
  ASSERT_EQ(before.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(before[i]["file"], listed[i].file);
    EXPECT_TRUE(playable(folder / listed[i].file));
  }
  const double end = before.back()["end"];

  const json::Value resumed = store->recover(sid);
  EXPECT_EQ(resumed["status"], "starting");
  EXPECT_TRUE(resumed["error"].is_null());
  const json::Value runs = json::parse_strict(read_file(folder / "recoveries.json"));
  ASSERT_EQ(runs.size(), 1u);
  const std::string index = runs[0]["index"];
  EXPECT_TRUE(std::regex_match(index, std::regex("recovery-[0-9a-f]{32}\\.csv")));
  const double offset = runs[0]["offset"];
  EXPECT_GE(offset, end);
  ASSERT_TRUE(status_becomes(sid, "recording"));
  ASSERT_TRUE(eventually([&] { return index_lines(folder / index).size() >= 2; }));
  store->close(sid, "manual");
  EXPECT_EQ(unlisted_parts(folder), std::vector<std::string>{});

  // The earlier parts come first, unchanged; the recovery run's follow at
  // their index times plus the run's offset.
  const json::Value parts = store->segments(sid);
  const std::vector<IndexLine> recovered = index_lines(folder / index);
  ASSERT_EQ(parts.size(), listed.size() + recovered.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i < listed.size()) {
      EXPECT_EQ(parts[i]["file"], listed[i].file);
      EXPECT_DOUBLE_EQ(parts[i]["start"].get<double>(), listed[i].start);
    } else {
      const IndexLine& line = recovered[i - listed.size()];
      EXPECT_EQ(parts[i]["file"], line.file);
      EXPECT_DOUBLE_EQ(parts[i]["start"].get<double>(), line.start + offset);
      EXPECT_DOUBLE_EQ(parts[i]["end"].get<double>(), line.end + offset);
    }
    EXPECT_TRUE(playable(folder / parts[i]["file"].get<std::string>()));
  }
}

// A media root other than the data folder is there only while it holds this
// installation's marker: a start meets the drive missing, in whatever form,
// and writes nothing where the drive should be.
TEST_F(LiveRecordingTest, AStartWithoutItsDriveSaysSoAndWritesNothingInItsPlace) {
  std::string why;
  std::optional<VideoDrive> drive = VideoDrive::make(temp / "venue", why);
  if (!drive) GTEST_SKIP() << why;
  const fs::path point = drive->point();
  drive->plug();
  // The videos folder chosen on the drive as the storage page chooses it,
  // which marks it; the drive's root itself as a configuration written by
  // hand may hold it, marked as the folder choice would.
  sessions::StoreOptions options;
  options.mounts = [point] { return disk_mounts(point); };
  make_store(std::move(options));
  store->update_config(
      [&](json::Value& config) { config["_configPath"] = (temp / "config.json").string(); });
  EXPECT_EQ(store->storage->save({{"directory", (point / "videos").string()}})["saved"], true);
  mark_media_root(point, temp / "data");
  drive->pull();

  const std::string missing = kDriveMissing;
  struct Row {
    const char* name;
    fs::path root;
    bool plugged;
    bool other_disk;
    const char* status;
  };
  const Row rows[] = {
      {"the mount point left without its drive", point, false, false, "failed"},
      {"a chosen folder of the drive gone with it", point / "videos", false, false, "failed"},
      {"another empty disk mounted in its place", point, false, true, "failed"},
      {"the drive plugged in", point, true, false, "starting"},
  };
  int occupancy = 0;
  for (const Row& row : rows) {
    if (row.plugged) drive->plug();
    std::optional<SmallVolume> other;
    if (row.other_disk) {
      other = SmallVolume::mount(point, 16u << 20, why);
      ASSERT_TRUE(other) << why;
    }
    store->update_config(
        [&](json::Value& config) { config["mediaDirectory"] = row.root.string(); });
    const std::string key = "clave-" + std::to_string(++occupancy);
    const json::Value view = store->start("mesa-01", start_body(key), key);
    EXPECT_EQ(view["status"], row.status) << row.name;
    EXPECT_EQ(store->storage->status()["available"], row.plugged) << row.name;
    if (!row.plugged) {
      EXPECT_EQ(view["error"], "503: " + missing) << row.name;
      EXPECT_TRUE(fs::is_empty(point)) << row.name << ": " << listing(point);
      continue;
    }
    const std::string sid = view["id"];
    EXPECT_TRUE(fs::is_directory(row.root / sid)) << row.name;
    store->close(sid, "manual");
    drive->pull();
    EXPECT_TRUE(fs::is_empty(point)) << row.name << ": " << listing(point);
  }
}

// A drive pulled while it records: the session is interrupted with the
// missing drive and its encoder ended, whatever the mount point shows
// meanwhile; once the drive is back the recording goes on by itself, and
// nothing was ever written in the drive's place.
TEST_F(LiveRecordingTest, ADrivePulledWhileItRecordsIsWaitedForAndTheRecordingGoesOn) {
  std::string why;
  std::optional<VideoDrive> drive = VideoDrive::make(temp / "venue", why);
  if (!drive) GTEST_SKIP() << why;
  const fs::path point = drive->point();
  drive->plug();
  mark_media_root(point, temp / "data");
  make_store();
  store->update_config([&](json::Value& config) { config["mediaDirectory"] = point.string(); });
  const std::string sid = store->start("mesa-01", start_body("ocupacion-1"), "clave")["id"];
  const fs::path folder = point / sid;
  ASSERT_TRUE(status_becomes(sid, "recording"));
  ASSERT_TRUE(eventually([&] { return index_lines(folder / "segments.csv").size() >= 2; }));

  drive->pull();
  ASSERT_TRUE(status_becomes(sid, "interrupted"));
  EXPECT_EQ(store->session(sid)["error"], kDriveMissing);
  EXPECT_FALSE(store->recording(sid));
  EXPECT_TRUE(fs::is_empty(point)) << listing(point);

  // While the drive is gone, whatever is mounted in its place: a resume by
  // hand and a clip say so at once, nothing is tried or told again in every
  // pass, and nothing is written there.
  const std::pair<int, std::string> gone{503, kDriveMissing};
  for (const bool other_disk : {false, true}) {
    std::optional<SmallVolume> other;
    if (other_disk) {
      other = SmallVolume::mount(point, 16u << 20, why);
      ASSERT_TRUE(other) << why;
    }
    EXPECT_EQ(refusal([&] { store->recover(sid); }), gone) << other_disk;
    EXPECT_EQ(refusal([&] {
                store->clips->create(sid, {{"start", 0}, {"end", 2}}, "clip", 15, false);
              }),
              gone)
        << other_disk;
    let_passes_go_by();
    EXPECT_EQ(status_of(*store, sid), "interrupted") << other_disk;
    EXPECT_EQ(store->session(sid)["error"], kDriveMissing) << other_disk;
    EXPECT_EQ(count(sid, "session.automatic_reconnection_failed"), 0u) << other_disk;
    EXPECT_TRUE(fs::is_empty(point)) << other_disk << ": " << listing(point);
  }

  drive->plug();
  ASSERT_TRUE(status_becomes(sid, "recording"));
  EXPECT_EQ(event_details(*store, sid, "session.automatic_reconnection_requested"),
            std::vector<std::string>{"volume"});
  const json::Value runs = json::parse_strict(read_file(folder / "recoveries.json"));
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(eventually(
      [&] { return index_lines(folder / runs[0]["index"].get<std::string>()).size() >= 2; }));
  store->close(sid, "manual");

  const json::Value parts = store->segments(sid);
  ASSERT_GT(parts.size(), 2u);
  for (const json::Value& part : parts)
    EXPECT_TRUE(playable(folder / part["file"].get<std::string>()));
  EXPECT_EQ(unlisted_parts(folder), std::vector<std::string>{});
  drive->pull();
  EXPECT_TRUE(fs::is_empty(point)) << listing(point);
}

}  // namespace
}  // namespace zivora::testing
