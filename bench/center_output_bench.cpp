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
// With --calibrate, the Center's processor time under the same load with
// two real table servers of this build (the test camera) against two light
// tables, to keep the light tables honest.
//
// Usage: center_output_bench [seconds of load, default 60]
//        center_output_bench --calibrate [seconds of load, default 30]
// run-all: 20
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/json.h"
#include "contract/center_protect/center_protect.h"
#include "e2e/build_service.h"
#include "goal_line.h"
#include "platform/sealer.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_front.h"
#include "support/http_reply.h"
#include "support/temp_dir.h"
#include "table_server/scripted_service.h"

namespace {

namespace fs = std::filesystem;
using zivora::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTables = 10;
constexpr int kSegments = 12;
constexpr long long kFirstPart = 1700000000;
constexpr int kSegmentRounds = 7;
// The replay buffer as a table keeps it: 2-second WebM chunks, the newest
// 32 listed.
constexpr int kChunks = 4;
constexpr long long kListedChunks = 32;

// What every light table serves: its live segments, still frame and
// buffer chunks.
struct Media {
  std::vector<std::string> segments;
  std::string frame;
  std::vector<std::string> chunks;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One table's Center routes and its live files.
class LightTable {
 public:
  LightTable(int index, const Media& media)
      : index_(index), segments_(media.segments), frame_(media.frame), chunks_(media.chunks) {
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
    if (route == "buffer") {
      // A new chunk every 2 s, each key always the same bytes.
      const long long newest = static_cast<long long>(zivora::unix_now()) / 2;
      Value listed = Value::array();
      for (long long n = newest - kListedChunks + 1; n <= newest; ++n) {
        char key[25];
        std::snprintf(key, sizeof key, "%024llx", n);
        const double start = static_cast<double>(n - first_chunk_) * 2.0;
        listed.push_back({{"key", key},
                          {"start", start},
                          {"end", start + 2.0},
                          {"bytes", chunks_[n % kChunks].size()}});
      }
      const double end = static_cast<double>(newest - first_chunk_) * 2.0 + 2.0;
      return json(response, {{"version", 1},
                             {"sessionId", "5e55" + std::string(28, '0')},
                             {"segments", std::move(listed)},
                             {"latestRecordedEnd", end},
                             {"readySeconds", kListedChunks * 2}});
    }
    static const std::regex chunk(R"(buffer/([0-9a-f]{24})\.webm)");
    std::smatch found;
    if (std::regex_match(route, found, chunk)) {
      const long long n = std::stoll(found[1].str(), nullptr, 16);
      response.send(200, {{"Content-Type", "video/webm"}}, chunks_[n % kChunks]);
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
  const std::vector<std::string>& chunks_;
  // The recording began well before the oldest chunk listed.
  const long long first_chunk_ = static_cast<long long>(zivora::unix_now()) / 2 - 2 * kListedChunks;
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

// A Center running in a child process of its own, so that its processor
// time is its alone; it ends once its pipe closes.
struct CenterChild {
  pid_t pid = -1;
  int pipe = -1;
  std::uint16_t port = 0;
  std::string control;
  std::string output;

  void end() {
    ::close(pipe);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Forks the Center in `folder`; call it before this process starts any
// thread.
std::optional<CenterChild> start_center(const fs::path& folder) {
  fs::create_directories(folder);
  int up[2];
  int down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return std::nullopt;
  // The pipes of Centers forked earlier: a copy of one held by a later
  // child would keep that Center from ever seeing its end.
  static std::vector<int> earlier;
  const pid_t child = ::fork();
  if (child == 0) {
    for (const int pipe : earlier) ::close(pipe);
    ::close(up[0]);
    ::close(down[1]);
    run_center(folder, up[1], down[0]);
  }
  ::close(up[1]);
  ::close(down[0]);
  earlier.push_back(down[1]);
  std::string hello;
  char c;
  while (std::count(hello.begin(), hello.end(), '\n') < 3 && ::read(up[0], &c, 1) == 1) hello += c;
  ::close(up[0]);
  std::istringstream lines(hello);
  std::string port_text;
  CenterChild center;
  center.pid = child;
  center.pipe = down[1];
  std::getline(lines, port_text);
  std::getline(lines, center.control);
  std::getline(lines, center.output);
  if (port_text.empty()) return std::nullopt;
  center.port = static_cast<std::uint16_t>(std::stoi(port_text));
  return center;
}

// Pairs the table at `address` with its install code; its id, or empty.
std::string add_table(const CenterChild& center, const std::string& address,
                      const std::string& name, const std::string& code) {
  const Reply added = fetch(center.port, "/api/add", center.control,
                            Value{{"address", address}, {"name", name}, {"code", code}});
  if (added.status != 200) {
    std::fprintf(stderr, "pairing failed: %d %s\n", added.status, added.body.c_str());
    return {};
  }
  return Value::parse(added.body)["id"].get<std::string>();
}

// Each table's live stream pulled through "/media/" as hls.js does: the
// playlist every second and every segment it names not yet fetched.
class Pullers {
 public:
  Pullers(const CenterChild& center, const Value& ids) {
    for (const Value& id : ids) {
      threads_.emplace_back([this, &center, id = id.get<std::string>()] {
        std::set<std::string> fetched;
        static const std::regex part(R"(part-\d{10}\.ts)");
        while (!stop_) {
          const auto started = Clock::now();
          const Reply playlist =
              fetch(center.port, "/media/" + id + "/live/live.m3u8", center.output);
          for (std::sregex_iterator it(playlist.body.begin(), playlist.body.end(), part), end;
               it != end; ++it) {
            if (!fetched.insert(it->str()).second) continue;
            if (fetch(center.port, "/media/" + id + "/live/" + it->str(), center.output).status ==
                200)
              ++pulled_;
          }
          std::this_thread::sleep_until(started + 1s);
        }
      });
    }
  }
  ~Pullers() { stop(); }
  void stop() {
    stop_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  long long pulled() const { return pulled_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> pulled_{0};
  std::vector<std::thread> threads_;
};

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

// The 1-second live segments and a still frame, made once by ffmpeg, and
// the buffer's chunks.
bool make_media(const fs::path& folder, Media& media) {
  fs::create_directories(folder);
  const std::string out = "'" + folder.string() + "/";
  const std::string make =
      "ffmpeg -v error -f lavfi -i testsrc=size=1280x720:rate=30 -t " + std::to_string(kSegments) +
      " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -keyint_min 30 -sc_threshold 0 "
      "-f segment -segment_time 1 " + out + "seg-%02d.ts' && ffmpeg -v error -f lavfi -i "
      "testsrc=size=1280x720 -frames:v 1 " + out + "frame.jpg'";
  if (std::system(make.c_str()) != 0) return false;
  for (int i = 0; i < kSegments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-%02d.ts", i);
    media.segments.push_back(zivora::read_file_bytes(folder / name));
  }
  media.frame = zivora::read_file_bytes(folder / "frame.jpg");
  // The Center only checks a chunk's WebM signature and size and stores
  // it, so the signature and bytes of the size a table's 2-second chunk of
  // the test camera has (about 250 KB) load it as a real chunk does;
  // encoding real ones takes minutes on a busy machine.
  std::mt19937 random(1);
  for (int i = 0; i < kChunks; ++i) {
    std::string chunk = "\x1A\x45\xDF\xA3";
    chunk.resize(240'000 + 10'000 * static_cast<std::size_t>(i));
    for (std::size_t at = 4; at < chunk.size(); ++at) chunk[at] = static_cast<char>(random());
    media.chunks.push_back(std::move(chunk));
  }
  return true;
}

// The Center's processor time as a share of one core while the output
// polls its state and pulls every table's stream for `seconds`.
double loaded_cpu(const CenterChild& center, const Value& ids, double seconds) {
  Pullers pullers(center, ids);
  const double before = cpu_seconds(center.pid);
  const auto start = Clock::now();
  poll_state(center.port, center.output, seconds);
  return (cpu_seconds(center.pid) - before) / seconds_since(start);
}

// One table server of this build, with the test camera, in a folder of its
// own.
class RealTable {
 public:
  RealTable() : port_(zivora::testing::unused_port()), replay_port_(zivora::testing::unused_port()) {
    const Value config{{"apiToken", kTableToken},
                       {"host", "127.0.0.1"},
                       {"port", port_},
                       {"replayPort", replay_port_},
                       {"tableId", "mesa-" + std::to_string(port_)},
                       {"source", "testsrc"},
                       {"minimumFreeMB", 1},
                       {"dataDir", (dir_ / "data").string()}};
    zivora::testing::write_file(dir_ / "config.json", config.dump());
    service_ = std::make_unique<zivora::testing::Service>("recorder", dir_ / "config.json",
                                                          dir_ / "local");
  }

  bool ready() {
    if (!service_->wait_for_line("Korvane Zivora Z9Q: ")) return false;
    for (int i = 0; i < 150; ++i) {
      if (zivora::testing::fetch_local(replay_port_, "GET", "/health", {}).status == 200)
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // A fresh install code for a Center that records.
  std::string code() {
    const auto issued = zivora::testing::fetch_local(
        port_, "POST", "/api/v1/desktop/obs-codes",
        {{"Authorization", std::string("Bearer ") + kTableToken},
         {"Content-Type", "application/json"}},
        Value{{"hours", 1}, {"centerRecording", true}}.dump());
    return issued.status == 200 ? issued.json().value("code", "") : "";
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static constexpr const char* kTableToken = "token-de-banco-con-mas-de-veinticuatro-caracteres";
  zivora::testing::TempDir dir_;
  std::uint16_t port_;
  std::uint16_t replay_port_;
  std::unique_ptr<zivora::testing::Service> service_;
};

// The Center's processor time under the output's load with two real table
// servers against two light tables, each on a Center of its own.
int calibrate(double seconds) {
  zivora::testing::TempDir folder;
  std::optional<CenterChild> with_real = start_center(folder / "real");
  std::optional<CenterChild> with_light = start_center(folder / "light");
  if (!with_real || !with_light) return 1;
  Media media;
  if (!make_media(folder / "media", media)) {
    std::fprintf(stderr, "ffmpeg could not make the live segments\n");
    return 1;
  }

  double real_cpu = 0;
  {
    RealTable tables[2];
    Value ids = Value::array();
    for (int i = 0; i < 2; ++i) {
      if (!tables[i].ready()) {
        std::fprintf(stderr, "a table server did not start\n");
        return 1;
      }
      const std::string id = add_table(*with_real, tables[i].address(),
                                       "Mesa " + std::to_string(i + 1), tables[i].code());
      if (id.empty()) return 1;
      ids.push_back(id);
    }
    fetch(with_real->port, "/api/change", with_real->control,
          Value{{"action", "select"}, {"selected", ids}});
    // The tables start recording for the Center and write their first live
    // segments before the load is measured.
    std::this_thread::sleep_for(15s);
    real_cpu = loaded_cpu(*with_real, ids, seconds);
    with_real->end();
  }

  std::vector<std::unique_ptr<LightTable>> tables;
  Value ids = Value::array();
  for (int i = 0; i < 2; ++i) {
    tables.push_back(std::make_unique<LightTable>(i, media));
    const std::string id =
        add_table(*with_light, "127.0.0.1:" + std::to_string(tables[i]->port()),
                  "Mesa " + std::to_string(i + 1), "12345678");
    if (id.empty()) return 1;
    ids.push_back(id);
  }
  fetch(with_light->port, "/api/change", with_light->control,
        Value{{"action", "select"}, {"selected", ids}});
  std::this_thread::sleep_for(5s);
  const double light_cpu = loaded_cpu(*with_light, ids, seconds);
  with_light->end();

  std::printf("Center with two tables on the output, %.0f s of load each\n", seconds);
  std::printf("  Center CPU: %.2f %% of one core with real table servers, %.2f %% with light "
              "tables, ratio %.2f (goal: within 25 %%, 0.75 to 1.25)\n",
              real_cpu * 100, light_cpu * 100, real_cpu > 0 ? light_cpu / real_cpu : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--calibrate")
    return calibrate(argc > 2 ? std::stod(argv[2]) : 30.0);
  const double load_seconds = argc > 1 ? std::stod(argv[1]) : 60.0;
  zivora::testing::TempDir folder;
  std::optional<CenterChild> center = start_center(folder.path());
  if (!center) return 1;
  const std::uint16_t port = center->port;
  const std::string& control = center->control;
  const std::string& output = center->output;

  Media media;
  if (!make_media(folder / "media", media)) {
    std::fprintf(stderr, "ffmpeg could not make the live segments\n");
    return 1;
  }

  std::vector<std::unique_ptr<LightTable>> tables;
  Value ids = Value::array();
  for (int i = 0; i < kTables; ++i) {
    tables.push_back(std::make_unique<LightTable>(i, media));
    const std::string id = add_table(*center, "127.0.0.1:" + std::to_string(tables[i]->port()),
                                     "Mesa " + std::to_string(i + 1), "12345678");
    if (id.empty()) return 1;
    ids.push_back(id);
  }
  fetch(port, "/api/change", control, Value{{"action", "select"}, {"selected", ids}});

  // The load: the output's state polls and each table's live stream.
  Pullers pullers(*center, ids);
  const double cpu_before = cpu_seconds(center->pid);
  const auto load_start = Clock::now();
  const std::vector<double> answering = poll_state(port, output, load_seconds);
  const double cpu = (cpu_seconds(center->pid) - cpu_before) / seconds_since(load_start);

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
  pullers.stop();
  center->end();

  std::printf("Center with %d light tables, all on the output, %.0f s of load\n", kTables,
              load_seconds);
  std::printf("  live segments of %zu bytes pulled through /media/: %lld\n", media.segments[0].size(),
              pullers.pulled());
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
  const double nothing = std::numeric_limits<double>::quiet_NaN();
  zivora::bench::goal_at_most("center_state_p99_ratio",
                              p99(stopped) > 0 ? p99(answering) / p99(stopped) : nothing, 1.5);
  zivora::bench::goal_at_most("center_state_p99_ms", p99(answering) * 1000, 100);
  zivora::bench::goal_at_most("center_relay_ratio", direct > 0 ? relayed / direct : nothing, 1.2);
  return 0;
}
