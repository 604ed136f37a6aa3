/*
 * Builds what the clip tests run on: a test recording made by ffmpeg, database rows for sessions
 * and clips, and readings of finished videos. The recording is made on the first request and then
 * copied into sessions, so a test can damage its copy without touching the shared one.
 * recorded_parts() writes the brightness code that frame_seconds() reads back, so the two formulas
 * must change together. A Store comes first, then a session, then its clips, whose rows carry the
 * session's id.
 */
#include "clips/clip_fixture.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "common/random.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/ts_source.h"
#include "table/clips/clip_service.h"
#include "table/store/part_format.h"

namespace zivora::testing {
namespace fs = std::filesystem;

namespace {

std::string output_of(const std::vector<std::string>& argv) {
  const platform::RunResult result = platform::run(argv, std::chrono::seconds(60));
  if (result.exit_code != 0) {
    throw std::runtime_error(argv[0] + " failed: " + result.stderr_tail);
  }
  return result.stdout_text;
}

}  // namespace

const fs::path& recorded_parts() {
  static TempDir folder;
  static std::once_flag made;
  // If the lambda throws, the flag stays unset and the next caller tries the recording again.
  std::call_once(made, [] {
    // As the segment recorder writes them: 2-second MP4 parts with a
    // keyframe every second and a CSV index.
    platform::RunOptions options;
    options.cwd = folder.path();
    // The quotes in the geq expression protect its commas from ffmpeg's filter parser. In the top
    // band second 0 gives luma 16 and second 23 gives 16 + 8 × 23 = 200, so the whole recording
    // fits in eight bits.
    std::vector<std::string> command{
        "ffmpeg",
        "-hide_banner",
        "-loglevel",
        "error",
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=160x120:rate=25,format=yuv420p,"
        "geq=lum='if(lt(Y,16),16+8*floor(T),lum(X,Y))':cb='cb(X,Y)':cr='cr(X,Y)'",
        "-t",
        std::to_string(kRecordedSeconds),
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-g",
        "25",
        "-pix_fmt",
        "yuv420p"};
    for (std::string& argument : store::part_output_arguments("segments.csv", "part-%06d.mp4"))
      command.push_back(std::move(argument));
    const platform::RunResult result = platform::run(command, std::chrono::seconds(60), options);
    if (result.exit_code != 0) throw std::runtime_error("ffmpeg: " + result.stderr_tail);
  });
  return folder.path();
}

std::string add_session(sessions::Store& store, const bool with_parts, const std::string& table) {
  const std::string sid = uuid4_hex();
  store.db([&](sqlite::Connection& db) {
    db.execute(
        "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) "
        "VALUES(?,?,?,?,?,?)",
        sid, table, "ocupacion-" + sid, "{}", "closed", store::now());
  });
  if (with_parts) {
    fs::copy(recorded_parts(), store.media(sid), fs::copy_options::recursive);
  }
  return sid;
}

std::string add_clip(sessions::Store& store, const std::string& sid, double start, double end,
                     const std::string& status, bool broadcast) {
  // Gives a clip a later creation time than the one made before it, whichever Store it goes to, so
  // an order by creation is predictable.
  static std::atomic<int> created{0};
  const std::string cid = uuid4();
  store.db([&](sqlite::Connection& db) {
    // No columns are named, so the eight values must stay in the table's column order.
    db.execute("INSERT INTO clips VALUES(?,?,?,?,?,?,?,NULL)", cid, sid, start, end, status,
               1.7e9 + created++, "clave-" + cid);
    if (broadcast) db.execute("INSERT INTO broadcast_exports VALUES(?)", cid);
  });
  return cid;
}

json::Value finished_clip(sessions::Store& store, const std::string& cid) {
  json::Value row;
  const bool finished = eventually(
      [&] {
        // The last row read is returned even after a timeout, so the caller's own check of the
        // status still has a row to show.
        row = store.db([&](sqlite::Connection& db) {
          return db.query_one("SELECT * FROM clips WHERE id=?", cid).value().to_json();
        });
        return row.at("status") != "exporting";
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(finished) << "the export of " << cid << " did not end";
  return row;
}

Probe probe(const fs::path& file) {
  const json::Value answer = json::Value::parse(
      output_of({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration",
                 "-of", "json", file.string()}));
  return {answer.at("streams").at(0).at("codec_name").get<std::string>(),
          std::stod(answer.at("format").at("duration").get<std::string>())};
}

std::vector<int> frame_seconds(const fs::path& file) {
  const std::string text =
      output_of({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-vf",
                 "crop=iw:16:0:0,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-",
                 "-f", "null", "-"});
  std::vector<int> seconds;
  std::istringstream lines(text);
  std::string line;
  constexpr std::string_view kKey = "lavfi.signalstats.YAVG=";
  while (std::getline(lines, line)) {
    if (!line.starts_with(kKey)) continue;
    const double brightness = std::stod(line.substr(kKey.size()));
    // Rounding absorbs an encoding error of less than 4 levels: a brightness of 66.1 gives 50.1 /
    // 8 = 6.26, which is second 6.
    seconds.push_back(static_cast<int>(std::lround((brightness - 16) / 8)));
  }
  return seconds;
}

fs::path write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

sessions::Store& ClipsTest::make_store(const json::Value& extra, sessions::StoreOptions options) {
  json::Value config = {{"dataDir", (temp / "datos").string()},
                        {"tableId", "mesa-01"},
                        {"host", "127.0.0.1"},
                        {"port", 8765},
                        {"ffmpeg", "ffmpeg"}};
  config.update(extra);
  // The default reads free_bytes when it is called, so a test can change the free space after the
  // Store exists. It captures this; the store member is declared after free_bytes and is therefore
  // destroyed first.
  if (!options.free_space) {
    options.free_space = [this](const fs::path&) { return free_bytes.load(); };
  }
  store = std::make_unique<sessions::Store>(config, options);
  return *store;
}

// exec replaces the shell, so the process that was started becomes ffmpeg itself, with its
// arguments, signals and exit code. The gate file is not removed once written, so later runs pass
// straight through.
fs::path ClipsTest::gated_ffmpeg() {
  return write_script(temp / "ffmpeg-gated.sh",
                      "while [ ! -e '" + (temp / "gate").string() +
                          "' ]; do sleep 0.05; done\nexec ffmpeg \"$@\"\n");
}

void ClipsTest::open_gate() { write_file(temp / "gate", ""); }

}  // namespace zivora::testing
