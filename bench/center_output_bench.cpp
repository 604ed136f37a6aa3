// The venue Center under the OBS output's load with ten tables, all on the
// output: its processor time as a share of one core while the output polls
// "/api/state" and pulls each table's live HLS through "/media/", and the
// Center prepares every table every 3 s; p99 of "/api/state" with the
// tables answering against the same load with every table stopped (the page
// never waits for a table); and 60 live segments of a real table server of
// this build fetched through the Center's "/media/" against the same
// segments straight from the table.
//
// The ten tables are light stand-ins on the shared HTTP server: the
// Center's routes with answers of the shape a table server of this build
// gives, and a live playlist rotating over 1-second MPEG-TS segments that
// ffmpeg makes once as a table's test camera encodes (testsrc2 at
// 1280x720, 30 fps, x264 "ultrafast" at CRF 23, a keyframe every second:
// about 1 MB a segment), each answered as a table server of this build
// answers it, by the ranged file response in 64 KiB blocks. Each Center
// runs in a child process of its own, so its processor time is its alone.
//
// With --calibrate, the Center's processor time under the same load with
// two real table servers of this build (the test camera) against two light
// tables, to keep the light tables honest.
//
// A p99 needs answers enough: at 20 s of load it is the second slowest of
// some 130, so run-all takes the whole minute (some 530).
//
// Usage: center_output_bench [seconds of load, default 60]
//        center_output_bench --calibrate [seconds of load, default 30]
// run-all: 60
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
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
#include "common/http_responses.h"
#include "common/http_server.h"
#include "common/json.h"
#include "contract/center_protect/center_protect.h"
#include "e2e/build_service.h"
#include "goal_line.h"
#include "platform/sealer.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_front.h"
#include "support/http_reply.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zivora::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTables = 10;
constexpr int kSegments = 12;
constexpr long long kFirstPart = 1700000000;
constexpr int kRoundSegments = 60;
// A real table's segment of the test camera is about 1 MB and takes a
// tenth of a second or more, so fewer of its rounds.
constexpr int kRealRounds = 3;
constexpr int kLightRounds = 7;
// The replay buffer as a table keeps it: 2-second WebM chunks, the newest
// 32 listed.
constexpr int kChunks = 4;
constexpr long long kListedChunks = 32;
// The output page polls every 0.5 s; the probe asks five times as often so
// that a short run still has enough answers for a p99. The reads a poll
// sets off stay at one per table every 0.5 s whatever the pace.
constexpr auto kPollInterval = 100ms;
// Each state phase's first seconds, while the Center's view of the tables
// turns over, are not measured.
constexpr double kSettleSeconds = 3.5;

// What every light table serves: its live segments, still frame and
// buffer chunks.
struct Media {
  std::vector<fs::path> segments;
  std::string frame;
  std::vector<fs::path> chunks;
  std::vector<std::uintmax_t> chunk_bytes;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The light table's live segment of this second, as its playlist names it.
std::string segment_now() {
  const long long now = static_cast<long long>(zivora::unix_now());
  return "part-" + std::to_string(kFirstPart + now % 100000) + ".ts";
}

// One table's Center routes and its live files; it can stop answering and
// answer again on the same port.
class LightTable {
 public:
  LightTable(int index, const Media& media)
      : index_(index),
        segments_(media.segments),
        frame_(media.frame),
        chunks_(media.chunks),
        chunk_bytes_(media.chunk_bytes) {
    start();
  }
  std::uint16_t port() const { return port_; }
  void start() {
    zivora::http::ServerOptions options;
    options.port = port_;
    server_ = std::make_unique<zivora::http::Server>(
        options, [this](zivora::http::Request& request, zivora::http::Response& response) {
          serve(request, response);
        });
    port_ = server_->port();
    server_->start();
  }
  void stop() {
    server_->stop();
    server_->wait_for_connections(2s);
    server_.reset();
  }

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
                               {"modeName", "Carambola · puntos"},
                               {"names", {"Ana", "Luis"}},
                               {"countries", {"", ""}},
                               {"scores", {12, 9}},
                               {"races", {0, 0}},
                               {"turn", 0},
                               {"target", 30},
                               {"unit", "puntos"},
                               {"averages", {0.86, 0.64}},
                               {"bestRuns", {4, 3}},
                               {"multipleRaces", false},
                               {"revision", 27},
                               {"balls", {"white", "yellow"}},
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
                          {"bytes", chunk_bytes_[n % kChunks]}});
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
      zivora::http::file(request, response, chunks_[n % kChunks], "video/webm", "GET");
      return;
    }
    static const std::regex part(R"(live/part-(\d{10})\.ts)");
    std::smatch match;
    if (std::regex_match(route, match, part)) {
      const long long n = std::stoll(match[1].str());
      zivora::http::file(request, response, segments_[n % kSegments], "video/mp2t", "GET");
      return;
    }
    response.send(404, {{"Content-Type", "application/json"}}, R"({"error": "Ruta"})");
  }

  int index_;
  const std::vector<fs::path>& segments_;
  const std::string& frame_;
  const std::vector<fs::path>& chunks_;
  const std::vector<std::uintmax_t>& chunk_bytes_;
  // The recording began well before the oldest chunk listed.
  const long long first_chunk_ = static_cast<long long>(zivora::unix_now()) / 2 - 2 * kListedChunks;
  std::uint16_t port_ = 0;
  std::unique_ptr<zivora::http::Server> server_;
};

struct Reply {
  int status = 0;
  std::string body;
};

// One request as the pages send it: the bearer token, and for a POST the
// Center's marker. The table's own routes get the marker on a GET too, as
// the Center sends it.
Reply fetch(std::uint16_t port, const std::string& path, const std::string& token,
            const std::optional<Value>& body = std::nullopt, bool marker = false) {
  zivora::http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers.add("Authorization", "Bearer " + token);
  if (body || marker) request.headers.add("X-Zivora-Center", "1");
  if (body) {
    request.method = "POST";
    request.body = body->dump();
  }
  request.timeout = std::chrono::seconds(30);
  try {
    auto answer = zivora::http::fetch(request);
    return {answer.status, std::move(answer.body)};
  } catch (const std::exception&) {
    return {};
  }
}

// The Center's sealing in `folder`, in the parent as in the Center's child.
std::string protect_in(const fs::path& folder, std::string_view value, bool decode) {
  const zivora::platform::Sealer sealer(folder / "keys", folder / "machine-id");
  return zivora::center_protect::protect(sealer, value, decode);
}

// The Center in this child process until its parent closes the pipe.
[[noreturn]] void run_center(const fs::path& folder, int to_parent, int from_parent) {
  zivora::center::Center center(
      folder / "centro",
      [&](std::string_view value, bool decode) { return protect_in(folder, value, decode); }, true);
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
  fs::path folder;
  pid_t pid = -1;
  int pipe = -1;
  std::uint16_t port = 0;
  std::string control;
  std::string output;

  void end() {
    if (pipe < 0) return;
    ::close(pipe);
    pipe = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // The token of table `id` in clear, as the Center keeps it sealed.
  std::string table_token(const std::string& id) const {
    const Value saved = Value::parse(zivora::read_file_bytes(folder / "centro" / "center.json"));
    for (const Value& row : saved["sources"])
      if (row["id"] == id) return protect_in(folder, row["token"].get<std::string>(), true);
    return {};
  }
};

// Forks the Center in `folder`; call it before this process starts any
// thread.
std::optional<CenterChild> start_center(const fs::path& folder) {
  fs::create_directories(folder);
  zivora::testing::write_file(folder / "machine-id", "5f1c2d3e4a5b6c7d8e9f0a1b2c3d4e5f\n");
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
  center.folder = folder;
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

void select_all(const CenterChild& center, const Value& ids) {
  fetch(center.port, "/api/change", center.control, Value{{"action", "select"}, {"selected", ids}});
}

// Each table's live stream pulled through "/media/": the playlist every
// second and then, as hls.js does, every segment it names not yet fetched;
// or, for light tables, the segment of this second whatever the playlist
// answered, so that the same requests go out while the tables are stopped.
class Pullers {
 public:
  enum class Segments { kListed, kOfThisSecond };

  Pullers(const CenterChild& center, const Value& ids, Segments segments) {
    for (const Value& id : ids) {
      threads_.emplace_back([this, &center, segments, id = id.get<std::string>()] {
        std::set<std::string> fetched;
        static const std::regex part(R"(part-\d{10}\.ts)");
        const std::string media = "/media/" + id + "/live/";
        while (!stop_) {
          const auto started = Clock::now();
          const Reply playlist = fetch(center.port, media + "live.m3u8", center.output);
          std::vector<std::string> wanted;
          if (segments == Segments::kOfThisSecond) {
            wanted.push_back(segment_now());
          } else {
            for (std::sregex_iterator it(playlist.body.begin(), playlist.body.end(), part), end;
                 it != end; ++it)
              wanted.push_back(it->str());
          }
          for (const std::string& name : wanted) {
            if (!fetched.insert(name).second) continue;
            if (fetch(center.port, media + name, center.output).status == 200) ++pulled_;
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
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double p99(std::vector<double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// "/api/state" every kPollInterval for `seconds`; the time of each answer
// asked after the first `settle` seconds is added to `times`.
void poll_state(std::uint16_t port, const std::string& output, double seconds, double settle,
                std::vector<double>& times) {
  const auto start = Clock::now();
  for (int i = 0; seconds_since(start) < seconds; ++i) {
    const auto asked = Clock::now();
    const bool answered = fetch(port, "/api/state", output).status == 200;
    if (answered && seconds_since(start) >= settle) times.push_back(seconds_since(asked));
    std::this_thread::sleep_until(start + kPollInterval * (i + 1));
  }
}

// The 1-second live segments and a still frame, made once by ffmpeg, and
// the buffer's chunks.
bool make_media(const fs::path& folder, Media& media) {
  fs::create_directories(folder);
  const std::string out = "'" + folder.string() + "/";
  const std::string make =
      "ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -t " + std::to_string(kSegments) +
      " -an -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p "
      "-force_key_frames 'expr:gte(t,n_forced*1)' -crf 23 -f segment -segment_time 1 "
      "-segment_format mpegts " +
      out +
      "seg-%02d.ts' && ffmpeg -v error -f lavfi -i "
      "testsrc2=size=1280x720 -frames:v 1 " +
      out + "frame.jpg'";
  if (std::system(make.c_str()) != 0) return false;
  for (int i = 0; i < kSegments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-%02d.ts", i);
    media.segments.push_back(folder / name);
  }
  media.frame = zivora::read_file_bytes(folder / "frame.jpg");
  // The Center only checks a chunk's WebM signature and size and stores
  // it, so the signature and bytes of the size a table's 2-second chunk of
  // the test camera has (about 450 KB) load it as a real chunk does;
  // encoding real ones takes minutes on a busy machine.
  std::mt19937 random(1);
  for (int i = 0; i < kChunks; ++i) {
    std::string chunk = "\x1A\x45\xDF\xA3";
    chunk.resize(445'000 + 7'000 * static_cast<std::size_t>(i));
    for (std::size_t at = 4; at < chunk.size(); ++at) chunk[at] = static_cast<char>(random());
    const fs::path file = folder / ("chunk-" + std::to_string(i) + ".webm");
    zivora::testing::write_file(file, chunk);
    media.chunks.push_back(file);
    media.chunk_bytes.push_back(chunk.size());
  }
  return true;
}

// The Center's processor time as a share of one core while the output
// polls its state and pulls every table's stream for `seconds`.
double loaded_cpu(const CenterChild& center, const Value& ids, double seconds) {
  Pullers pullers(center, ids, Pullers::Segments::kListed);
  const double before = cpu_seconds(center.pid);
  const auto start = Clock::now();
  std::vector<double> ignored;
  poll_state(center.port, center.output, seconds, seconds, ignored);
  return (cpu_seconds(center.pid) - before) / seconds_since(start);
}

// One table server of this build, with the test camera, in a folder of its
// own.
class RealTable {
 public:
  RealTable()
      : port_(zivora::testing::unused_port()), replay_port_(zivora::testing::unused_port()) {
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
    const auto issued =
        zivora::testing::fetch_local(port_, "POST", "/api/v1/desktop/obs-codes",
                                     {{"Authorization", std::string("Bearer ") + kTableToken},
                                      {"Content-Type", "application/json"}},
                                     Value{{"hours", 1}, {"centerRecording", true}}.dump());
    return issued.status == 200 ? issued.json().value("code", "") : "";
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  static constexpr const char* kTableToken = "token-de-banco-con-mas-de-veinticuatro-caracteres";
  zivora::testing::TempDir dir_;
  std::uint16_t port_;
  std::uint16_t replay_port_;
  std::unique_ptr<zivora::testing::Service> service_;
};

// The time of `kRoundSegments` live segments of table `sid` fetched one
// after another through the Center's "/media/" and straight from the
// table's own route: each segment both ways in turn, the order swapped
// from one segment to the next so that a passing load on the machine falls
// on both sides alike. `segment` names the round's i-th segment; it is
// asked before the segment's two fetches and not timed. The median of
// `rounds` rounds; nothing when the fetches kept failing.
struct RelayFigures {
  double relayed = 0;
  double straight = 0;
  std::size_t bytes = 0;  // of a segment, on average
};
std::optional<RelayFigures> relay_rounds(const CenterChild& center, const std::string& sid,
                                         std::uint16_t table_port, const std::string& table_token,
                                         int rounds,
                                         const std::function<std::string(int)>& segment) {
  const auto timed = [](Reply& reply, const std::function<Reply()>& get) {
    const auto started = Clock::now();
    reply = get();
    return seconds_since(started);
  };
  std::vector<double> relayed;
  std::vector<double> straight;
  std::size_t bytes = 0;
  int failures = 0;
  while (static_cast<int>(relayed.size()) < rounds) {
    double through_center = 0;
    double direct = 0;
    std::size_t round_bytes = 0;
    int i = 0;
    for (; i < kRoundSegments; ++i) {
      const std::string name = segment(i);
      Reply via_center;
      Reply from_table;
      const auto relay = [&] {
        through_center += timed(via_center, [&] {
          return fetch(center.port, "/media/" + sid + "/live/" + name, center.output);
        });
      };
      const auto table = [&] {
        direct += timed(from_table, [&] {
          return fetch(table_port, "/api/v1/obs-local/live/" + name, table_token, std::nullopt,
                       true);
        });
      };
      if (i % 2 == 0) {
        relay();
        table();
      } else {
        table();
        relay();
      }
      if (via_center.status != 200 || from_table.status != 200 ||
          via_center.body != from_table.body) {
        std::fprintf(stderr, "%s: %d through the Center, %d straight\n", name.c_str(),
                     via_center.status, from_table.status);
        break;
      }
      round_bytes += from_table.body.size();
    }
    if (i < kRoundSegments) {
      if (++failures > 5) return std::nullopt;
      continue;
    }
    relayed.push_back(through_center);
    straight.push_back(direct);
    bytes += round_bytes;
  }
  return RelayFigures{median(relayed), median(straight),
                      bytes / (static_cast<std::size_t>(rounds) * kRoundSegments)};
}

// The segments a table's live playlist names now, straight from the table.
std::vector<std::string> listed_segments(std::uint16_t port, const std::string& token) {
  const Reply playlist = fetch(port, "/api/v1/obs-local/live/live.m3u8", token, std::nullopt, true);
  std::vector<std::string> names;
  if (playlist.status != 200) return names;
  static const std::regex part(R"(part-\d{10,14}\.ts)");
  for (std::sregex_iterator it(playlist.body.begin(), playlist.body.end(), part), end; it != end;
       ++it)
    names.push_back(it->str());
  return names;
}

// The relay against a real table server: one table leased by its own
// Center, its live stream warmed up through "/media/" first.
std::optional<RelayFigures> real_relay(const CenterChild& center) {
  RealTable table;
  if (!table.ready()) {
    std::fprintf(stderr, "the table server did not start\n");
    return std::nullopt;
  }
  const std::string id = add_table(center, table.address(), "Mesa 1", table.code());
  if (id.empty()) return std::nullopt;
  select_all(center, Value::array({id}));
  const std::string token = center.table_token(id);
  // The Center leases the table, the table starts its camera and its live
  // mux writes the first segments: at first faster than one a second,
  // while it catches up with the camera, so the playlist's full window and
  // a few seconds more are awaited.
  const auto start = Clock::now();
  while (fetch(center.port, "/media/" + id + "/live/live.m3u8", center.output).status != 200 ||
         listed_segments(table.port(), token).size() < 8) {
    if (seconds_since(start) > 90) {
      std::fprintf(stderr, "the table's live stream did not start\n");
      return std::nullopt;
    }
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(5s);
  // The segment before the newest: written whole, and far from the end of
  // its time on the table's disk.
  return relay_rounds(center, id, table.port(), token, kRealRounds, [&](int) {
    const std::vector<std::string> names = listed_segments(table.port(), token);
    return names.size() < 2 ? std::string("part-0000000000.ts") : names[names.size() - 2];
  });
}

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
    select_all(*with_real, ids);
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
    const std::string id = add_table(*with_light, "127.0.0.1:" + std::to_string(tables[i]->port()),
                                     "Mesa " + std::to_string(i + 1), "12345678");
    if (id.empty()) return 1;
    ids.push_back(id);
  }
  select_all(*with_light, ids);
  std::this_thread::sleep_for(5s);
  const double light_cpu = loaded_cpu(*with_light, ids, seconds);
  with_light->end();

  std::printf("Center with two tables on the output, %.0f s of load each (load %s)\n", seconds,
              load_text().c_str());
  std::printf(
      "  Center CPU: %.2f %% of one core with real table servers, %.2f %% with light "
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
  std::optional<CenterChild> center = start_center(folder / "light");
  std::optional<CenterChild> relay_center = start_center(folder / "real");
  if (!center || !relay_center) return 1;
  const std::string before = load_text();

  // The relay goal against a real table, before the light tables load the
  // machine.
  const std::optional<RelayFigures> real = real_relay(*relay_center);
  relay_center->end();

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
  select_all(*center, ids);

  // The output's load runs throughout: the state probe and each table's
  // live stream. Phases of answering and of stopped tables alternate, so
  // that a passing load on the machine falls on both alike.
  std::vector<double> answering;
  std::vector<double> stopped;
  double cpu = 0;
  double answering_seconds = 0;
  long long pulled = 0;
  {
    Pullers pullers(*center, ids, Pullers::Segments::kOfThisSecond);
    const double phase = std::max(load_seconds / 2, kSettleSeconds + 5);
    for (int pair = 0; pair < 2; ++pair) {
      const double cpu_before = cpu_seconds(center->pid);
      const auto started = Clock::now();
      poll_state(center->port, center->output, phase, kSettleSeconds, answering);
      cpu += cpu_seconds(center->pid) - cpu_before;
      answering_seconds += seconds_since(started);
      for (auto& table : tables) table->stop();
      poll_state(center->port, center->output, phase, kSettleSeconds, stopped);
      for (auto& table : tables) table->start();
    }
    pulled = pullers.pulled();
  }

  // The hop's own cost: the same through a Center whose table answers at
  // once, informational only.
  const std::string first = ids[0].get<std::string>();
  std::this_thread::sleep_for(2s);
  const std::optional<RelayFigures> light = relay_rounds(
      *center, first, tables[0]->port(), "token-mesa-0", kLightRounds,
      [](int i) { return "part-" + std::to_string(kFirstPart + i % kSegments) + ".ts"; });
  center->end();

  std::printf(
      "Center with %d light tables, all on the output, %.0f s of load (load %s before, "
      "%s after)\n",
      kTables, answering_seconds, before.c_str(), load_text().c_str());
  std::printf("  live segments pulled through /media/ while the tables answered: %lld\n", pulled);
  std::printf("  Center CPU: %.1f %% of one core (goal under 100 %%)\n",
              cpu / answering_seconds * 100);
  std::printf(
      "  /api/state p99 under the same load: %.1f ms answering (%zu answers), %.1f ms all "
      "tables stopped (%zu), ratio %.2f (goals: ratio <= 1.5, p99 < 100 ms)\n",
      p99(answering) * 1000, answering.size(), p99(stopped) * 1000, stopped.size(),
      p99(answering) / p99(stopped));
  if (light)
    std::printf(
        "  light table, %d live segments of %zu bytes (median of %d rounds): %.3f s "
        "through /media/, %.3f s straight, ratio %.2f (the hop's own cost)\n",
        kRoundSegments, light->bytes, kLightRounds, light->relayed, light->straight,
        light->relayed / light->straight);
  if (real)
    std::printf(
        "  table server of this build, %d live segments of %zu bytes on average (median "
        "of %d rounds): %.3f s through /media/, %.3f s straight, ratio %.2f (goal <= "
        "1.2)\n",
        kRoundSegments, real->bytes, kRealRounds, real->relayed, real->straight,
        real->relayed / real->straight);
  const double nothing = std::numeric_limits<double>::quiet_NaN();
  zivora::bench::goal_at_most("center_state_p99_ratio", p99(answering) / p99(stopped), 1.5);
  zivora::bench::goal_at_most("center_state_p99_ms", p99(answering) * 1000, 100);
  zivora::bench::goal_at_most("center_relay_ratio", real ? real->relayed / real->straight : nothing,
                              1.2);
  return 0;
}
