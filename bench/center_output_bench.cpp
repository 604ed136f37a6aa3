// The venue Center under the OBS output's load with ten tables, all on the
// output: its processor time as a share of one core while the output polls
// "/api/state" every 0.5 s and pulls each table's live HLS through
// "/media/" as hls.js does, and the Center prepares every table every 3 s;
// p99 of "/api/state" with the tables answering against all of them
// stopped (the page never waits for a table); 60 live segments fetched
// through "/media/" against straight from a table.
//
// The tables are light stand-ins on the shared HTTP server: the Center's
// routes with answers of the shape a table server of this build gives, and
// a live playlist rotating over 1-second MPEG-TS segments that ffmpeg makes
// once from testsrc at 1280x720, 30 fps, a keyframe every second. The
// Center runs in a child process of its own, so its processor time is its
// alone.
//
// Usage: center_output_bench [seconds of load, default 60]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "center/service/center.h"
#include "center/service/center_front.h"
#include "center/protect/center_protect.h"
#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "platform/sealer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zivora::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTables = 10;
constexpr int kSegments = 12;
constexpr long long kFirstPart = 1700000000;
constexpr int kSegmentRounds = 7;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One table's Center routes and its live files.
class LightTable {
 public:
  LightTable(int index, const std::vector<std::string>& segments, const std::string& frame)
      : index_(index), segments_(segments), frame_(frame) {
    zivora::http::ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<zivora::http::Server>(
        options, [this](zivora::http::Request& request, zivora::http::Response& response) {
          serve(request, response);
        });
    server_->start();
  }
  std::uint16_t port() const { return server_->port(); }
  void stop() { server_->stop(); }

 private:
  void json(zivora::http::Response& response, const Value& value) {
    response.send(200, {{"Content-Type", "application/json"}}, value.dump());
  }
  void serve(zivora::http::Request& request, zivora::http::Response& response) {
    const std::string route = request.path().substr(std::string("/api/v1/obs-local/").size());
    const std::string table = "mesa-" + std::to_string(index_);
    if (route == "info") {
      return json(response, {{"serverId", "srv-" + table},
                             {"tableId", table},
                             {"broadcastMode", "local-pilot"},
                             {"centralContractEnabled", false}});
    }
    if (route == "pair") {
      return json(response, {{"id", "grant-" + table},
                             {"token", "token-" + table},
                             {"expires", zivora::unix_now() + 86400},
                             {"tableId", table},
                             {"serverId", "srv-" + table}});
    }
    if (route == "prepare") {
      return json(response, {{"status", "recording"},
                             {"active", true},
                             {"ready", true},
                             {"allowed", true},
                             {"ownedByCenter", true},
                             {"error", ""},
                             {"videoReady", true},
                             {"bufferVersion", 1}});
    }
    if (route == "release") return json(response, {{"released", true}});
    if (route == "state" || route == "control") {
      return json(response, {{"instanceId", "bench"},
                             {"mode", "live"},
                             {"busy", false},
                             {"preparationSeconds", 0},
                             {"requestedSeconds", 15},
                             {"error", ""},
                             {"autoReturn", false},
                             {"clipId", nullptr},
                             {"position", 0.0},
                             {"duration", 0.0},
                             {"paused", true},
                             {"rate", 1.0},
                             {"revision", 3},
                             {"recording",
                              {{"status", "recording"},
                               {"active", true},
                               {"ready", true},
                               {"allowed", true},
                               {"ownedByCenter", true},
                               {"error", ""}}},
                             {"bufferAllowed", true},
                             {"liveHlsVersion", 1},
                             {"scoreboard",
                              {{"configured", true},
                               {"mode", "carambola"},
                               {"names", {"Ana", "Luis"}},
                               {"scores", {12, 9}},
                               {"turn", 0},
                               {"target", 30},
                               {"innings", 14}}},
                             {"expires", zivora::unix_now() + 86400},
                             {"tableId", table}});
    }
    if (route == "frame.jpg") {
      response.send(200, {{"Content-Type", "image/jpeg"}}, frame_);
      return;
    }
    if (route == "live/live.m3u8") {
      const long long newest = static_cast<long long>(zivora::unix_now());
      std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
      playlist += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(newest - 3) + "\n";
      for (long long n = newest - 3; n <= newest; ++n)
        playlist += "#EXTINF:1.000,\npart-" + std::to_string(kFirstPart + n % 100000) + ".ts\n";
      response.send(200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, playlist);
      return;
    }
    static const std::regex part(R"(live/part-(\d{10})\.ts)");
    std::smatch match;
    if (std::regex_match(route, match, part)) {
      const long long n = std::stoll(match[1].str());
      response.send(200, {{"Content-Type", "video/mp2t"}}, segments_[n % kSegments]);
      return;
    }
    response.send(404, {{"Content-Type", "application/json"}}, R"({"error": "Ruta"})");
  }

  int index_;
  const std::vector<std::string>& segments_;
  const std::string& frame_;
  std::unique_ptr<zivora::http::Server> server_;
};

struct Reply {
  int status = 0;
  std::string body;
};

Reply fetch(std::uint16_t port, const std::string& path, const std::string& token,
            const std::optional<Value>& body = std::nullopt) {
  zivora::http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers.add("Authorization", "Bearer " + token);
  if (body) {
    request.method = "POST";
    request.headers.add("X-Zivora-Center", "1");
    request.body = body->dump();
  }
  try {
    auto answer = zivora::http::fetch(request);
    return {answer.status, std::move(answer.body)};
  } catch (const std::exception&) {
    return {};
  }
}

// The Center in this child process until its parent closes the pipe.
[[noreturn]] void run_center(const fs::path& folder, int to_parent, int from_parent) {
  zivora::testing::write_file(folder / "machine-id", "5f1c2d3e4a5b6c7d8e9f0a1b2c3d4e5f\n");
  const zivora::platform::Sealer sealer(folder / "keys", folder / "machine-id");
  zivora::center::Center center(
      folder / "centro",
      [&](std::string_view value, bool decode) {
        return zivora::center::protect(sealer, value, decode);
      },
      true);
  zivora::http::Server server(zivora::center::listener_options(0),
                              zivora::center::listener_handler(center, [] {}));
  server.start();
  const std::string hello =
      std::to_string(server.port()) + "\n" + center.control() + "\n" + center.output() + "\n";
  if (::write(to_parent, hello.data(), hello.size()) < 0) _exit(1);
  char ignored;
  while (::read(from_parent, &ignored, 1) > 0) {
  }
  server.stop();
  center.close();
  _exit(0);
}

// Processor seconds of a process, user and system.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double p99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// "/api/state" every 0.5 s for `seconds`; each answer's time.
std::vector<double> poll_state(std::uint16_t port, const std::string& output, double seconds) {
  std::vector<double> times;
  const auto start = Clock::now();
  for (int i = 0; seconds_since(start) < seconds; ++i) {
    const auto asked = Clock::now();
    if (fetch(port, "/api/state", output).status == 200) times.push_back(seconds_since(asked));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500 * (i + 1)));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const double load_seconds = argc > 1 ? std::stod(argv[1]) : 60.0;
  zivora::testing::TempDir folder;

  int up[2];
  int down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  // The child starts before any thread of this process exists.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    run_center(folder.path(), up[1], down[0]);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string hello;
  char c;
  while (std::count(hello.begin(), hello.end(), '\n') < 3 && ::read(up[0], &c, 1) == 1) hello += c;
  std::istringstream lines(hello);
  std::string port_text, control, output;
  std::getline(lines, port_text);
  std::getline(lines, control);
  std::getline(lines, output);
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

  const std::string media = (folder / "media").string();
  fs::create_directories(media);
  const std::string make =
      "ffmpeg -v error -f lavfi -i testsrc=size=1280x720:rate=30 -t " + std::to_string(kSegments) +
      " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -keyint_min 30 -sc_threshold 0 "
      "-f segment -segment_time 1 '" +
      media + "/seg-%02d.ts' && ffmpeg -v error -f lavfi -i testsrc=size=1280x720 -frames:v 1 '" +
      media + "/frame.jpg'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the live segments\n");
    return 1;
  }
  std::vector<std::string> segments;
  for (int i = 0; i < kSegments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/seg-%02d.ts", i);
    segments.push_back(zivora::read_file_bytes(media + name));
  }
  const std::string frame = zivora::read_file_bytes(media + "/frame.jpg");

  std::vector<std::unique_ptr<LightTable>> tables;
  Value ids = Value::array();
  for (int i = 0; i < kTables; ++i) {
    tables.push_back(std::make_unique<LightTable>(i, segments, frame));
    const Reply added = fetch(port, "/api/add", control,
                              Value{{"address", "127.0.0.1:" + std::to_string(tables[i]->port())},
                                    {"name", "Mesa " + std::to_string(i + 1)},
                                    {"code", "12345678"}});
    if (added.status != 200) {
      std::fprintf(stderr, "pairing failed: %d %s\n", added.status, added.body.c_str());
      return 1;
    }
    ids.push_back(Value::parse(added.body)["id"]);
  }
  fetch(port, "/api/change", control, Value{{"action", "select"}, {"selected", ids}});

  // The load: the output's state polls and each table's live stream.
  std::atomic<bool> stop{false};
  std::atomic<long long> segments_pulled{0};
  std::vector<std::thread> pullers;
  for (const Value& id : ids) {
    pullers.emplace_back([&, id = id.get<std::string>()] {
      std::set<std::string> fetched;
      static const std::regex part(R"(part-\d{10}\.ts)");
      while (!stop) {
        const auto started = Clock::now();
        const Reply playlist = fetch(port, "/media/" + id + "/live/live.m3u8", output);
        for (std::sregex_iterator it(playlist.body.begin(), playlist.body.end(), part), end;
             it != end; ++it) {
          if (!fetched.insert(it->str()).second) continue;
          if (fetch(port, "/media/" + id + "/live/" + it->str(), output).status == 200)
            ++segments_pulled;
        }
        std::this_thread::sleep_until(started + 1s);
      }
    });
  }
  const double cpu_before = cpu_seconds(child);
  const auto load_start = Clock::now();
  const std::vector<double> answering = poll_state(port, output, load_seconds);
  const double cpu = (cpu_seconds(child) - cpu_before) / seconds_since(load_start);

  // Sixty live segments one after another, through the Center and straight,
  // in alternating rounds so that a passing load on the machine falls on
  // both sides alike; the median round of each.
  const std::string first = ids[0].get<std::string>();
  std::vector<double> relayed_rounds;
  std::vector<double> direct_rounds;
  for (int round = 0; round < kSegmentRounds; ++round) {
    auto started = Clock::now();
    for (int i = 0; i < 60; ++i)
      fetch(port, "/media/" + first + "/live/part-" + std::to_string(kFirstPart + i) + ".ts",
            output);
    relayed_rounds.push_back(seconds_since(started));
    started = Clock::now();
    for (int i = 0; i < 60; ++i)
      fetch(tables[0]->port(),
            "/api/v1/obs-local/live/part-" + std::to_string(kFirstPart + i) + ".ts", "token");
    direct_rounds.push_back(seconds_since(started));
  }
  const double relayed = median(relayed_rounds);
  const double direct = median(direct_rounds);

  // The same load with every table stopped.
  for (auto& table : tables) table->stop();
  const std::vector<double> stopped = poll_state(port, output, std::min(load_seconds, 20.0));
  stop = true;
  for (std::thread& puller : pullers) puller.join();

  ::close(down[1]);
  int status = 0;
  ::waitpid(child, &status, 0);

  std::printf("Center with %d light tables, all on the output, %.0f s of load\n", kTables,
              load_seconds);
  std::printf("  live segments of %zu bytes pulled through /media/: %lld\n", segments[0].size(),
              segments_pulled.load());
  std::printf("  Center CPU: %.1f %% of one core (goal under 100 %%)\n", cpu * 100);
  std::printf(
      "  /api/state p99: %.1f ms answering, %.1f ms all tables stopped, ratio %.2f "
      "(goals: ratio <= 1.5, p99 < 100 ms)\n",
      p99(answering) * 1000, p99(stopped) * 1000,
      p99(stopped) > 0 ? p99(answering) / p99(stopped) : 0.0);
  std::printf(
      "  60 live segments (median of %d rounds): %.3f s through /media/, %.3f s straight, "
      "ratio %.2f (goal <= 1.2)\n",
      kSegmentRounds,
      relayed, direct, direct > 0 ? relayed / direct : 0.0);
  return 0;
}
