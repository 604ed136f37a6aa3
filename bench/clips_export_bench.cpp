// Time to export a clip through the clip service (request, job thread,
// concat list, ffmpeg, move into place, row marked ready) against ffmpeg run
// directly with the same arguments on the same recorded parts: the physical
// limit of this design. The ratio of the two is the figure to watch.
//
// The recording: 130 s of ffmpeg's test pattern at 1280x720, 25 frames a
// second, cut into 2-second MP4 parts as the segment recorder writes them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/random.h"
#include "platform/process.h"
#include "table/clips/clip_rendering.h"
#include "table/clips/clip_service.h"
#include "table/store/part_format.h"

namespace {
namespace fs = std::filesystem;
using namespace zivora;

struct Recording {
  fs::path folder;
  std::unique_ptr<sessions::Store> store;
  std::string sid;

  Recording() {
    folder = fs::temp_directory_path() / ("clips-bench-" + uuid4_hex());
    fs::create_directories(folder / "data");
    store = std::make_unique<sessions::Store>(json::Value{{"dataDir", (folder / "data").string()},
                                                          {"tableId", "mesa-01"},
                                                          {"ffmpeg", "ffmpeg"},
                                                          {"minimumFreeMB", 1}});
    sid = uuid4_hex();
    store->db([&](sqlite::Connection& db) {
      db.execute(
          "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) "
          "VALUES(?,?,?,?,?,?)",
          sid, "mesa-01", "bench-" + sid, "{}", "closed", store::now());
    });
    const fs::path media = store->media(sid);
    fs::create_directories(media);
    platform::RunOptions options;
    options.cwd = media;
    std::vector<std::string> command{
        "ffmpeg",   "-hide_banner", "-loglevel", "error",
        "-f",       "lavfi",        "-i",        "testsrc=size=1280x720:rate=25",
        "-t",       "130",          "-c:v",      "libx264",
        "-preset",  "veryfast",     "-g",        "25",
        "-pix_fmt", "yuv420p"};
    for (std::string& argument : store::part_output_arguments("segments.csv", "part-%06d.mp4"))
      command.push_back(std::move(argument));
    const auto made = platform::run(command, std::chrono::minutes(10), options);
    if (made.exit_code != 0) throw std::runtime_error("ffmpeg: " + made.stderr_tail);
  }
  ~Recording() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::vector<clips::RecordedPart> covering(double start, double end) const {
    std::vector<clips::RecordedPart> parts;
    for (const json::Value& part : store->segments(sid)) {
      if (part.at("end").get<double>() > start && part.at("start").get<double>() < end) {
        parts.push_back({part.at("file"), part.at("start"), part.at("end")});
      }
    }
    return parts;
  }
};

Recording& recording() {
  static Recording shared;
  return shared;
}

// Intervals in the middle of the recording, as the table asks for them.
constexpr int kClipStart = 5;

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// One export through the service: from the request to the row marked ready.
double through_service(Recording& rec, int seconds, bool broadcast) {
  static std::atomic<int> keys{0};
  const auto began = std::chrono::steady_clock::now();
  const std::string cid =
      rec.store->clips
          ->create(rec.sid, {{"start", kClipStart}, {"end", kClipStart + seconds}},
                   "bench-" + std::to_string(keys++), broadcast ? 120 : 15, broadcast)
          .at("id");
  std::string status = "exporting";
  while (status == "exporting") {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = rec.store->db([&](sqlite::Connection& db) {
      return db.query_one("SELECT status FROM clips WHERE id=?", cid)->get<std::string>(0);
    });
  }
  if (status != "ready") throw std::runtime_error("export failed");
  return seconds_since(began);
}

// The same ffmpeg command line on the same parts, run directly.
double direct_ffmpeg(Recording& rec, int seconds, bool broadcast) {
  const auto parts = rec.covering(kClipStart, kClipStart + seconds);
  const fs::path manifest = rec.folder / "direct.txt";
  {
    std::ofstream out(manifest, std::ios::binary);
    std::vector<std::string> paths;
    for (const auto& part : parts)
      paths.push_back((rec.store->media(rec.sid) / part.file).string());
    out << clips::concat_list(paths, parts);
  }
  const fs::path output = rec.folder / (broadcast ? "direct.partial.webm" : "direct.partial.mp4");
  const auto argv = clips::export_arguments("ffmpeg", manifest, kClipStart, kClipStart + seconds,
                                            parts.front().start, output, broadcast);
  const auto began = std::chrono::steady_clock::now();
  const auto run = platform::run(argv, clips::kExportLimit);
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + run.stderr_tail);
  return seconds_since(began);
}

// Each iteration runs both, one right after the other and in turns first,
// so that the load of a shared machine weighs on the two alike. The iteration time is the
// service's; "direct_s" is ffmpeg's and "ratio" service / direct.
void clip_export(benchmark::State& state, int seconds, bool broadcast) {
  Recording& rec = recording();
  double service_total = 0;
  double direct_total = 0;
  bool service_first = true;
  for (auto _ : state) {
    double service = 0;
    double direct = 0;
    if (service_first) {
      service = through_service(rec, seconds, broadcast);
      direct = direct_ffmpeg(rec, seconds, broadcast);
    } else {
      direct = direct_ffmpeg(rec, seconds, broadcast);
      service = through_service(rec, seconds, broadcast);
    }
    service_first = !service_first;
    state.SetIterationTime(service);
    service_total += service;
    direct_total += direct;
  }
  state.counters["direct_s"] = direct_total / state.iterations();
  state.counters["ratio"] = service_total / direct_total;
}

BENCHMARK_CAPTURE(clip_export, mp4_15s, 15, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);
BENCHMARK_CAPTURE(clip_export, webm_120s, 120, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
