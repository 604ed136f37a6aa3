// What the delayed live view costs the replay service beyond its encoder.
//
//   table_live_bench [seconds]
// run-all: 30
//
// A camera stream (testsrc 1280x720 at 30 fps, real ffmpeg) runs in a child
// process of this program ("--camera"); the replay service state runs here
// with its listener; five screens poll "status", the delayed playlist and
// every new part once a second from another child ("--screens"), so that
// neither the stream's fan-out nor the screens count as the service's time.
//
// Prints the CPU seconds of this process (the service) and of its encoder
// while the screens poll, beside those of the same encoder command run
// alone against the same stream over the same window, and the ratio
// (service + encoder) / encoder alone. Timings compare on one machine only.
// Two encoders of one command differ from window to window by themselves:
// by up to a tenth over 10 s on a loaded machine, a few hundredths over
// 30 s, while the service's own time is some 3 % of its encoder's; so the
// window is 30 s.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "goal_line.h"
#include "platform/process.h"
#include "services/replay/replay/handler.h"
#include "services/replay/replay/replay.h"
#include "services/replay/replay_core/quick_replay.h"
#include "services/replay/table_screens_replay/table_live.h"
#include "support/temp_dir.h"
#include "support/ts_source.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zivora;

constexpr const char* kToken = "clave-de-administracion-de-banco-0001";
constexpr int kScreens = 5;

double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// utime + stime of a running process, from /proc.
double process_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Our child whose program is ffmpeg, other than `besides`: the feed's
// encoder.
int encoder_pid(int besides) {
  const std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(ffmpeg)") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    const int pid = std::stoi(name);
    if (parent == self && pid != besides) return pid;
  }
  return -1;
}

int camera_mode() {
  testing::TsSource source("ffmpeg", "1280x720", 30);
  std::cout << source.url() << std::endl;
  std::string line;
  std::getline(std::cin, line);  // until the parent closes our stdin
  return 0;
}

int screens_mode(const std::string& base, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::atomic<long> parts{0};
  std::vector<std::thread> screens;
  for (int i = 0; i < kScreens; ++i) {
    screens.emplace_back([&] {
      std::set<std::string> fetched;
      const auto get = [&](const std::string& path) {
        http::ClientRequest request;
        request.url = base + path;
        request.headers = {{"Authorization", std::string("Bearer ") + kToken}};
        request.timeout = 20s;
        return http::fetch(request);
      };
      while (std::chrono::steady_clock::now() < deadline) {
        get("/device-live/status?delay=5");
        const auto playlist = get("/device-live/live.m3u8?delay=5");
        std::istringstream lines(playlist.body);
        for (std::string line; std::getline(lines, line);)
          if (line.starts_with("part-") && fetched.insert(line).second) {
            get("/device-live/" + line);
            ++parts;
          }
        std::this_thread::sleep_for(1s);
      }
    });
  }
  for (auto& screen : screens) screen.join();
  std::cout << parts << std::endl;
  return 0;
}

platform::Process child(const std::vector<std::string>& argv, std::string* first_line) {
  platform::SpawnOptions options;
  options.in = platform::Redirect::pipe();
  options.out = platform::Redirect::pipe();
  options.new_process_group = true;
  auto process = platform::Process::spawn(argv, options);
  if (first_line) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!first_line->ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      char buffer[256];
      if (auto got = process.read_stdout(buffer, 200ms); got && *got > 0)
        first_line->append(buffer, *got);
    }
    if (!first_line->ends_with('\n')) throw std::runtime_error("no camera stream");
    first_line->pop_back();
  }
  return process;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--camera") return camera_mode();
  if (argc > 3 && std::string(argv[1]) == "--screens")
    return screens_mode(argv[2], std::stod(argv[3]));
  const double seconds = argc > 1 ? std::stod(argv[1]) : 30;
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  testing::TempDir temp;
  const fs::path data = temp.path() / "data";
  fs::create_directories(data);
  sqlite::Connection::open(data / "zud.avorir")
      .exec(
          "CREATE TABLE broadcast_grants (id TEXT PRIMARY KEY, name TEXT NOT NULL, table_id TEXT "
          "NOT NULL, token_hash TEXT UNIQUE NOT NULL, created REAL NOT NULL, expires REAL NOT "
          "NULL, revoked INTEGER NOT NULL DEFAULT 0);"
          "CREATE TABLE sessions (id TEXT PRIMARY KEY, table_id TEXT NOT NULL, status TEXT NOT "
          "NULL, created TEXT NOT NULL, closed TEXT, error TEXT);");
  // The table server hands out the internal grant once; the encoder then
  // reads the camera child directly, which serves its stream on every path.
  const std::string grant = "banco-grant-0123456789abcdef";
  sqlite::Connection::open(data / "zud.avorir")
      .execute("INSERT INTO broadcast_grants VALUES('g','Vista interna de mesa','mesa-01',?,0,?,0)",
               sha256_hex(grant), zivora::unix_now() + 7200);
  http::Server table({}, [&](http::Request&, http::Response& response) {
    response.send(200, {{"Content-Type", "application/json"}},
                  json::answer_text({{"token", grant}, {"expires", zivora::unix_now() + 3600}}));
  });
  table.start();

  std::string camera_url;
  auto camera = child({self, "--camera"}, &camera_url);
  const std::string camera_port = camera_url.substr(
      camera_url.rfind(':') + 1, camera_url.find('/', 8) - camera_url.rfind(':') - 1);

  json::Value config{{"dataDir", data.string()},
                     {"apiToken", kToken},
                     {"tableId", "mesa-01"},
                     {"host", "127.0.0.1"},
                     {"port", table.port()}};
  replay::Replay service(config);
  service.quick->table_token("mesa-01");
  config["port"] = std::stoi(camera_port);
  http::Server listener(replay::listener_options("127.0.0.1", 0, config),
                        replay::listener_handler(service));
  listener.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.port());

  // The feed, and the same encoder command alone against the same stream
  // over the same window, so that a change in the machine's load falls on
  // both encoders alike; both settle before measuring.
  service.table_live->ensure("mesa-01");
  const fs::path alone = temp.path() / "alone" / "table-live" / "0000000000000000";
  fs::create_directories(alone);
  platform::SpawnOptions quiet;
  quiet.out = platform::Redirect::null();
  quiet.err = platform::Redirect::null();
  FfmpegCommand command = service.table_live->command(grant, alone);
  quiet.private_input = std::move(command.private_input);
  auto solo = platform::Process::spawn(command.argv, quiet);
  std::this_thread::sleep_for(8s);
  const int encoder = encoder_pid(solo.pid());
  if (encoder < 0) {
    std::cerr << "no encoder\n";
    return 1;
  }
  const double service_before = own_cpu();
  const double encoder_before = process_cpu(encoder);
  const double solo_before = process_cpu(solo.pid());
  auto screens = child({self, "--screens", base, std::to_string(seconds)}, nullptr);
  screens.wait_for(std::chrono::milliseconds(long((seconds + 30) * 1000)));
  const double service_cpu = own_cpu() - service_before;
  const double encoder_cpu = process_cpu(encoder) - encoder_before;
  const double solo_cpu = process_cpu(solo.pid()) - solo_before;
  service.table_live->close();
  listener.stop();
  solo.stop(2s);
  camera.close_stdin();
  camera.wait_for(10s);
  table.stop();

  std::printf("service_cpu_s %.3f\nencoder_cpu_s %.3f\nencoder_alone_cpu_s %.3f\n", service_cpu,
              encoder_cpu, solo_cpu);
  std::printf("ratio_service_and_encoder_over_encoder_alone %.3f (target <= 1.1)\n",
              (service_cpu + encoder_cpu) / solo_cpu);
  zivora::bench::goal_at_most("replay.live_service_and_encoder_over_encoder",
                              (service_cpu + encoder_cpu) / solo_cpu, 1.1);
  return 0;
}
