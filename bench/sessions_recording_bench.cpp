// The session store recording a live stream with the real ffmpeg:
//  - start_to_recording: time from the start request until the session is
//    "recording" (the monitor saw the first listed part), with the test
//    stream already running;
//  - cold_start_stages: the same through the table server's own camera
//    capture ("testsrc"), each start finding no camera process, cut into
//    its stages (medians in ms): the start request itself with the
//    recorder's launch, the recorder's start until the camera process is
//    launched, the camera process until its first output, the recorder's
//    reading of the stream until it opens its first part, that first part
//    until the index lists it, and the monitor's notice of it;
//  - cpu_per_recorded_minute: processor time that this process (the Store:
//    its monitor passes and their database work) spends per recorded minute,
//    against the recorder ffmpeg and the stream's encoder.
//
// The stream runs in a child process of this same program
// ("--serve-test-stream"), so that its fan-out threads do not count as the
// Store's own time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/json.h"
#include "platform/process.h"
#include "services/table/table_server/server_frame.h"
#include "support/temp_dir.h"
#include "support/ts_source.h"
#include "table/capture/capture.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::json::Value;

std::string self_path;

// The test stream in a child process; its address comes on its first line.
class StreamProcess {
 public:
  StreamProcess() : begun_(std::chrono::steady_clock::now()) {
    zivora::platform::SpawnOptions options;
    options.in = zivora::platform::Redirect::pipe();
    options.out = zivora::platform::Redirect::pipe();
    options.new_process_group = true;
    process_ = zivora::platform::Process::spawn({self_path, "--serve-test-stream"}, options);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!url_.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      char buffer[128];
      if (auto got = process_.read_stdout(buffer, 200ms); got && *got > 0)
        url_.append(buffer, *got);
    }
    if (!url_.ends_with('\n')) throw std::runtime_error("no test stream");
    url_.pop_back();
  }
  // Ends the stream and reaps it with everything it started.
  // Ends the stream and reaps it with everything it started; answers how
  // long it ran, in seconds.
  double end() {
    process_.close_stdin();
    if (!process_.wait_for(10s)) {
      std::cerr << "the test stream did not end; killed\n";
      process_.kill_group();
    }
    process_.wait_for(10s);
    // A group leader is reaped only when its Process goes away; reaping
    // brings its time into ours.
    process_ = zivora::platform::Process();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
  }
  const std::string& url() const { return url_; }

 private:
  std::chrono::steady_clock::time_point begun_;
  zivora::platform::Process process_;
  std::string url_;
};

double seconds_of(const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; }

struct Cpu {
  double self;
  double children;
};

Cpu cpu_now() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {seconds_of(self.ru_utime) + seconds_of(self.ru_stime),
          seconds_of(children.ru_utime) + seconds_of(children.ru_stime)};
}

// User and system time of a running process, from /proc.
double process_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Value start_body(int n) {
  return {{"externalInstallationId", "inst-1"},
          {"branchId", "sucursal-1"},
          {"pointId", "punto-1"},
          {"accountId", "cuenta-1"},
          {"occupancyId", "ocupacion-" + std::to_string(n)}};
}

std::unique_ptr<zivora::sessions::Store> make_store(const zivora::testing::TempDir& temp,
                                                    const std::string& address) {
  const Value config = {
      {"dataDir", (temp.path() / "data").string()}, {"tableId", "mesa-01"}, {"minimumFreeMB", 1}};
  auto store = std::make_unique<zivora::sessions::Store>(config);
  store->set_capture_address([address] { return address; });
  return store;
}

bool wait_for_status(zivora::sessions::Store& store, const std::string& sid,
                     const std::string& status) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (store.session(sid).at("status") == status) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void start_to_recording(benchmark::State& state) {
  zivora::testing::TempDir temp;
  StreamProcess stream;
  auto store = make_store(temp, stream.url());
  int n = 0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    ++n;
    const std::string sid =
        store->start("mesa-01", start_body(n), "clave-" + std::to_string(n))["id"];
    if (!wait_for_status(*store, sid, "recording")) {
      state.SkipWithError("the session did not reach \"recording\"");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    store->close(sid, "manual");
  }
  store.reset();
  stream.end();
}
BENCHMARK(start_to_recording)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The stages of one cold start, in the order they end.
constexpr std::array<const char*, 6> kStages = {
    "request_ms",     // the start request, the recorder launched
    "recorder_ms",    // the recorder up and asking for the stream: camera launched
    "camera_ms",      // the camera process until its first output
    "probe_ms",       // the recorder reading the stream until it opens its first part
    "first_part_ms",  // the first 2-second part until the index lists it
    "monitor_ms",     // the monitor's notice: "recording"
};

bool camera_running(zivora::capture::Capture& capture) { return capture.figures().holds_process; }

void cold_start_stages(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  zivora::testing::TempDir temp;
  const Value config = {{"host", "127.0.0.1"},
                        {"port", 0},
                        {"tableId", "mesa-01"},
                        {"apiToken", "bench-token-0123456789"},
                        {"dataDir", (temp.path() / "data").string()},
                        {"source", "testsrc"},
                        {"minimumFreeMB", 1}};
  auto server = zivora::table_server::make_server(config);
  server->main->start();
  zivora::sessions::Store& store = *server->store;
  zivora::capture::Capture& capture = *store.capture;
  std::array<std::vector<double>, kStages.size()> stages;
  int n = 0;
  for (auto _ : state) {
    // Cold: the camera process of the last start has stopped for want of
    // readers.
    const auto quiet = Clock::now() + 30s;
    while (camera_running(capture) && Clock::now() < quiet) std::this_thread::sleep_for(50ms);
    if (camera_running(capture)) {
      state.SkipWithError("the camera process did not stop");
      break;
    }
    ++n;
    const auto requested = Clock::now();
    const std::string sid =
        store.start("mesa-01", start_body(n), "clave-" + std::to_string(n))["id"];
    std::array<Clock::time_point, kStages.size()> ends{};
    ends[0] = Clock::now();
    const fs::path folder = store.media(sid);
    Clock::time_point first_block{};
    const auto deadline = Clock::now() + 60s;
    while (ends.back() == Clock::time_point{} && Clock::now() < deadline) {
      const auto now = Clock::now();
      const zivora::capture::Capture::Figures camera = capture.figures();
      if (camera.holds_process && ends[1] == Clock::time_point{}) {
        ends[1] = now;
        first_block = camera.last_frame;
      } else if (camera.holds_process && ends[2] == Clock::time_point{} &&
                 camera.last_frame != first_block) {
        ends[2] = now;
      }
      std::error_code error;
      if (ends[3] == Clock::time_point{} && fs::exists(folder / "part-000000.mp4", error)) {
        ends[3] = now;
      }
      if (ends[4] == Clock::time_point{} && fs::file_size(folder / "segments.csv", error) > 0 &&
          !error) {
        ends[4] = now;
      }
      if (store.session(sid).at("status") == "recording") ends[5] = now;
      std::this_thread::sleep_for(2ms);
    }
    if (ends.back() == Clock::time_point{}) {
      state.SkipWithError("the session did not reach \"recording\"");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(ends.back() - requested).count());
    // A stage seen in the same pass as a later one ends with it.
    auto previous = requested;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (ends[i] == Clock::time_point{}) ends[i] = ends.back();
      for (std::size_t later = i + 1; later < ends.size(); ++later) {
        if (ends[later] != Clock::time_point{}) ends[i] = std::min(ends[i], ends[later]);
      }
      stages[i].push_back(std::chrono::duration<double, std::milli>(ends[i] - previous).count());
      previous = ends[i];
    }
    std::cerr << "start " << n << ":";
    for (std::size_t i = 0; i < kStages.size(); ++i) {
      std::cerr << " " << kStages[i] << "=" << static_cast<int>(stages[i].back());
    }
    std::cerr << std::endl;
    store.close(sid, "manual");
  }
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    std::vector<double> values = stages[i];
    if (values.empty()) continue;
    std::sort(values.begin(), values.end());
    state.counters[kStages[i]] = values[values.size() / 2];
  }
  server->main->stop_serving();
  store.stop(20s);
  server->gate->retire(20s);
  server.reset();
}
BENCHMARK(cold_start_stages)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void cpu_per_recorded_minute(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  for (auto _ : state) {
    zivora::testing::TempDir temp;
    const Cpu before = cpu_now();
    StreamProcess stream;
    auto store = make_store(temp, stream.url());
    const auto requested = std::chrono::steady_clock::now();
    const std::string sid = store->start("mesa-01", start_body(1), "clave")["id"];
    if (!wait_for_status(*store, sid, "recording")) {
      state.SkipWithError("the session did not reach \"recording\"");
      break;
    }
    const Cpu recording_from = cpu_now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int pid;
    pid = store->recorder_pid(sid).value();
    const double recorder = process_cpu(pid);
    const double recorder_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - requested).count();
    const Cpu recording_to = cpu_now();
    store->close(sid, "manual");
    const std::size_t parts = store->segments(sid).size();
    store.reset();
    const double stream_seconds = stream.end();
    const Cpu after = cpu_now();

    const double per_minute = 60.0 / seconds;
    const double server = (recording_to.self - recording_from.self) * per_minute;
    // The recorder's time up to the close: the close itself adds little.
    const double encoder = (after.children - before.children - recorder) * 60.0 / stream_seconds;
    state.counters["server_cpu_s_per_min"] = server;
    state.counters["recorder_cpu_s_per_min"] = recorder * 60.0 / recorder_seconds;
    state.counters["encoder_cpu_s_per_min"] = encoder;
    state.counters["server_share_of_encoder"] = server / encoder;
    state.counters["parts"] = static_cast<double>(parts);
  }
}
BENCHMARK(cpu_per_recorded_minute)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

// The child side of StreamProcess: serves the stream until stdin closes.
int serve_test_stream() {
  zivora::testing::TsSource source("ffmpeg", "1280x720", 30);
  std::cout << source.url("/capture/clave-de-captura.ts") << std::endl;
  char c;
  while (std::cin.get(c)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  self_path = zivora::platform::current_executable_path().string();
  if (argc == 2 && std::string(argv[1]) == "--serve-test-stream") return serve_test_stream();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
