// The table-screen gateway's cost to a screen: p50 and p99 of what a screen
// asks, with 20 screens asking at once, through the gateway against the
// same requests straight to the service that answers them, and against a
// forwarder of the fewest steps (this program started again as one). All
// sides are measured in turns within one run, so a change in the machine's
// load falls on each; the load is printed before and after.
//
// The goals are measured against the services of this build, each a
// process of its own as the desktop host runs them: the table server
// ("recorder", on its test camera), the replay service it starts and the
// gateway before both. A paired screen polls "/api/v1/device/me" on the
// table server, and plays the MP4 of a review window of the table's
// recording from the replay service; the recording lasts until that file
// is about 4 MB. Each p99, and the window's p50, is held to at most 1.2
// times the direct answer's. The poll's p50 is held to at most 1.1 times
// the forwarder's: the gateway opens a connection of its own to the target
// for every request, so no hop of that kind answers a small request in
// less than the forwarder, which does nothing else; against the direct
// answer the forwarder alone costs about 1.2.
//
// Each ratio is printed beside its processor-time ratio: the processor
// time per request of the processes that serve it (the target, and the
// gateway or the forwarder before it), which a loaded machine's waits do
// not change; and, where two hops are compared, each hop's own.
//
// For information, without a goal: the table server's theme, which costs
// it next to nothing, and the same two sizes from a target inside this
// process that answers at once. They show the gateway's hop alone (a
// second connection and a second answer), which such targets cannot hide:
// through the gateway they take about twice as long.
//
// Usage: gateway_bench [requests per screen, default 100] [screens, default 20]
//        gateway_bench --forwarder <target port>
// run-all: 50
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "common/json.h"
#include "e2e/build_service.h"
#include "goal_line.h"
#include "platform/process.h"
#include "services/table_screens/gateway.h"
#include "support/http_reply.h"
#include "support/lan_relay.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using zivora::json::Value;
using zivora::testing::fetch_local;
using zivora::testing::Reply;

constexpr double kGoal = 1.2;
// The gateway's median against a forwarder of the fewest steps.
constexpr double kFloorGoal = 1.1;
constexpr std::size_t kWindowBytes = 4 * 1024 * 1024;
constexpr int kTurns = 5;
constexpr std::chrono::milliseconds kStagger{1};

// The load averages over 1, 5 and 15 minutes.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Where a screen sends one request: the port, the address it connects
// from and the request's bytes; and the processes that serve it, whose
// processor time is counted (none for a target in this process): the
// target, then the hop before it, if any.
struct Route {
  std::uint16_t port;
  std::string source;
  std::string request;
  std::vector<int> serving = {};
};

// Processor time of a process so far, all its threads, ended ones too.
double cpu_seconds_of(int pid) {
  clockid_t clock;
  timespec time{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &time) != 0) return NAN;
  return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

double cpu_seconds_of(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) total += cpu_seconds_of(pid);
  return total;
}

// "GET <target>" as a screen sends it, with the pairing's cookie if any.
std::string screen_get(const std::string& target, const std::string& host,
                       const std::string& cookie) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  return request + "\r\n";
}

// One screen: its requests one after another, each on a connection of its
// own read to the end, as the gateway and the services answer HTTP/1.0.
class Screen {
 public:
  // The seconds one exchange took; nothing when the answer was not a
  // whole 200.
  std::optional<double> ask(const Route& route) {
    const auto start = Clock::now();
    tcp::socket socket(io_);
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    if (!error) socket.bind({net::ip::make_address_v4(route.source), 0}, error);
    if (!error) socket.connect({net::ip::make_address_v4("127.0.0.1"), route.port}, error);
    if (!error) net::write(socket, net::buffer(route.request), error);
    if (error) return std::nullopt;
    std::size_t total = 0;
    std::array<char, 16> status{};
    for (;;) {
      const std::size_t got = socket.read_some(net::buffer(block_), error);
      if (total < status.size())
        std::copy_n(block_.begin(), std::min(got, status.size() - total), status.begin() + total);
      total += got;
      if (error) break;
    }
    if (error != net::error::eof || std::string_view(status.data(), 12) != "HTTP/1.0 200")
      return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  net::io_context io_;
  std::array<char, 65536> block_;
};

struct Percentiles {
  double p50 = NAN;
  double p99 = NAN;
};

// Exchanges of each route (the direct one first), gathered in turns.
class Comparison {
 public:
  explicit Comparison(std::vector<Route> routes)
      : routes_(std::move(routes)),
        times_(routes_.size()),
        cpu_(routes_.size(), 0),
        hop_cpu_(routes_.size(), 0) {}

  void run(int screens, int per_screen) {
    // Warms every path first.
    for (const Route& route : routes_) round(route, screens, 2, nullptr);
    const int per_turn = std::max(1, per_screen / kTurns);
    for (int turn = 0; turn < kTurns; ++turn) {
      for (std::size_t i = 0; i < routes_.size(); ++i) {
        const std::vector<int>& serving = routes_[i].serving;
        const double before = cpu_seconds_of(serving);
        const double hop_before = serving.size() > 1 ? cpu_seconds_of(serving[1]) : 0;
        round(routes_[i], screens, per_turn, &times_[i]);
        cpu_[i] += cpu_seconds_of(serving) - before;
        if (serving.size() > 1) hop_cpu_[i] += cpu_seconds_of(serving[1]) - hop_before;
      }
    }
  }

  Percentiles of(std::size_t route) const { return percentiles(times_[route]); }
  // Processor time per answered request of the processes serving a route,
  // and of its hop alone (NaN without one).
  double cpu_per_request(std::size_t route) const {
    return times_[route].empty() ? NAN : cpu_[route] / double(times_[route].size());
  }
  double hop_cpu_per_request(std::size_t route) const {
    return times_[route].empty() || routes_[route].serving.size() < 2
               ? NAN
               : hop_cpu_[route] / double(times_[route].size());
  }
  int failures() const { return failures_; }

 private:
  void round(const Route& route, int screens, int each, std::vector<double>* into) {
    std::vector<std::vector<double>> times(screens);
    std::vector<int> failed(screens, 0);
    std::vector<std::thread> running;
    for (int s = 0; s < screens; ++s) {
      running.emplace_back([&, s] {
        Screen screen;
        // Screens do not ask in step: a burst of connections at one instant
        // would overflow the table server's short listen queue.
        std::this_thread::sleep_for(s * kStagger);
        for (int i = 0; i < each; ++i) {
          if (auto seconds = screen.ask(route)) {
            times[s].push_back(*seconds);
          } else {
            ++failed[s];
          }
        }
      });
    }
    for (std::thread& screen : running) screen.join();
    for (int s = 0; s < screens; ++s) {
      failures_ += failed[s];
      if (into) into->insert(into->end(), times[s].begin(), times[s].end());
    }
  }

  static Percentiles percentiles(std::vector<double> all) {
    if (all.empty()) return {};
    std::sort(all.begin(), all.end());
    return {all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
  }

  std::vector<Route> routes_;
  std::vector<std::vector<double>> times_;
  std::vector<double> cpu_;  // seconds, over the measured rounds
  std::vector<double> hop_cpu_;
  int failures_ = 0;
};

void print_header() {
  std::printf("%-34s %10s %10s %10s %10s %7s %7s\n", "request", "direct p50", "direct p99",
              "via p50", "via p99", "p50 x", "p99 x");
}

// Prints how route `via` compares with route `base` of a comparison; with
// a goal name, its GOAL lines too. Failed exchanges spoil the figures, so
// they miss the goal.
void report(const char* what, const Comparison& comparison, std::size_t via, std::size_t base,
            const char* p50_goal, const char* p99_goal, double limit) {
  const Percentiles direct = comparison.of(base);
  const Percentiles through = comparison.of(via);
  double p50 = through.p50 / direct.p50;
  double p99 = through.p99 / direct.p99;
  std::printf("%-34s %8.2fms %8.2fms %8.2fms %8.2fms %7.2f %7.2f\n", what, direct.p50 * 1e3,
              direct.p99 * 1e3, through.p50 * 1e3, through.p99 * 1e3, p50, p99);
  const double cpu_base = comparison.cpu_per_request(base);
  const double cpu_via = comparison.cpu_per_request(via);
  const auto processor_line = [](const char* what, double base_seconds, double via_seconds) {
    if (base_seconds > 0)
      std::printf("%-34s %8.0fus %19.0fus %18.2f\n", what, base_seconds * 1e6, via_seconds * 1e6,
                  via_seconds / base_seconds);
  };
  processor_line("  processor time per request", cpu_base, cpu_via);
  processor_line("  of that, the hop's own", comparison.hop_cpu_per_request(base),
                 comparison.hop_cpu_per_request(via));
  if (comparison.failures() > 0) {
    std::printf("  %d exchanges failed\n", comparison.failures());
    p50 = p99 = NAN;
  }
  if (p50_goal) zivora::bench::goal_at_most(p50_goal, p50, limit);
  if (p99_goal) zivora::bench::goal_at_most(p99_goal, p99, limit);
  std::fflush(stdout);
}

// ---- the services of this build ------------------------------------------

constexpr const char* kToken = "token-de-banco-de-pruebas-con-mas-de-24-caracteres";

Reply admin(std::uint16_t port, const std::string& method, const std::string& path,
            const Value& body = nullptr) {
  return fetch_local(port, method, path,
                     {{"Authorization", std::string("Bearer ") + kToken},
                      {"Content-Type", "application/json"},
                      {"Idempotency-Key", "banco-gateway"}},
                     body.is_null() ? "" : body.dump());
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return true;
}

// The table server with its replay service and the gateway, in a folder of
// their own, with a paired screen and a recorded session.
class Table {
 public:
  Table()
      : port_(zivora::testing::unused_port()),
        replay_port_(zivora::testing::unused_port()),
        gateway_port_(zivora::testing::unused_port()) {
    const fs::path config = dir_ / "config.json";
    zivora::testing::write_file(config, Value{{"apiToken", kToken},
                                              {"host", "127.0.0.1"},
                                              {"port", port_},
                                              {"replayPort", replay_port_},
                                              {"gatewayHost", "127.0.0.1"},
                                              {"gatewayPort", gateway_port_},
                                              {"tableId", "mesa-01"},
                                              {"source", "testsrc"},
                                              {"minimumFreeMB", 1},
                                              {"dataDir", (dir_ / "data").string()}}
                                            .dump());
    recorder_.emplace("recorder", config, dir_ / "local");
    if (!recorder_->wait_for_line("Korvane Zivora Z9Q: ")) fail("the table server did not start");
    if (!eventually([&] { return fetch_local(replay_port_, "GET", "/health").status == 200; },
                    std::chrono::seconds(30)))
      fail("the replay service did not answer");
    gateway_.emplace("gateway", config, dir_ / "local");
    if (!gateway_->wait_for_line("Pantalla de mesa: puerto ")) fail("the gateway did not start");
  }

  // Pairs a screen; its cookie.
  std::string pair_screen() {
    const Reply code = admin(port_, "POST", "/api/v1/devices/pairing", Value::object());
    if (code.status != 200) fail("no pairing code: " + code.body);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    const Reply paired = fetch_local(
        port_, "POST", "/api/v1/device/pair",
        {{"Origin", origin}, {"X-Rur-Device", "1"}, {"Content-Type", "application/json"}},
        Value{{"code", code.json().at("code")}, {"name", "Banco"}}.dump());
    const std::string cookie = paired.headers.value("Set-Cookie");
    if (paired.status != 200 || cookie.empty()) fail("the screen did not pair: " + paired.body);
    return cookie.substr(0, cookie.find(';'));
  }

  // Records until the MP4 of a review window of the recording (the stream
  // as recorded, which needs no encoding) has at least `bytes`; the
  // window's media path, and its size in `size`.
  std::string record_window(const std::string& cookie, std::size_t bytes, std::size_t& size) {
    const Reply opened = admin(port_, "POST", "/api/v1/tables/mesa-01/sessions",
                               Value{{"externalInstallationId", "instalacion"},
                                     {"branchId", "sucursal"},
                                     {"pointId", "punto"},
                                     {"accountId", "cuenta"},
                                     {"occupancyId", "banco-gateway"}});
    if (opened.status != 200) fail("no session: " + opened.body);
    const std::string sid = opened.json().at("id").get<std::string>();
    std::string media;
    const bool large = eventually(
        [&] {
          const Reply window = fetch_local(
              replay_port_, "GET", "/api/table-review/window?format=original&sessionId=" + sid,
              {{"Cookie", cookie}});
          if (window.status != 200) return false;
          media = window.json().at("url").get<std::string>();
          const Reply file = fetch_local(replay_port_, "GET", media, {{"Cookie", cookie}});
          size = file.body.size();
          return file.status == 200 && size >= bytes;
        },
        std::chrono::seconds(180));
    admin(port_, "POST", "/api/v1/sessions/" + sid + "/close");
    if (!large) fail("the review window never reached " + std::to_string(bytes) + " bytes");
    return media;
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t replay_port() const { return replay_port_; }
  std::uint16_t gateway_port() const { return gateway_port_; }
  int server_pid() const { return recorder_->pid(); }
  int gateway_pid() const { return gateway_->pid(); }
  // The replay service that the table server started (on any of its
  // threads, each of which lists its own children).
  int replay_pid() const {
    const fs::path tasks = "/proc/" + std::to_string(server_pid()) + "/task";
    for (const auto& task : fs::directory_iterator(tasks)) {
      std::istringstream pids(zivora::testing::read_file(task.path() / "children"));
      for (int pid; pids >> pid;) {
        const std::string command =
            zivora::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (command.find(std::string("replay") + '\0') != std::string::npos) return pid;
      }
    }
    fail("the replay service's process was not found");
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(why + "\n" + (recorder_ ? recorder_->err() : "") +
                             (gateway_ ? gateway_->err() : ""));
  }

  zivora::testing::TempDir dir_;
  std::uint16_t port_;
  std::uint16_t replay_port_;
  std::uint16_t gateway_port_;
  std::optional<zivora::testing::Service> recorder_;
  std::optional<zivora::testing::Service> gateway_;
};

// ---- a forwarder of the fewest steps -------------------------------------

constexpr int kForwarderThreads = 32;
constexpr std::string_view kForwarderPortLine = "forwarder port ";

// One request on `client`: passed on unread to the target, on a connection
// of its own, and the answer back as it comes until the target closes.
void forward_one(tcp::socket& client, std::uint16_t target, std::array<char, 65536>& block) {
  boost::system::error_code error;
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    const std::size_t got = client.read_some(net::buffer(block), error);
    if (error) return;
    request.append(block.data(), got);
  }
  tcp::socket upstream(client.get_executor());
  upstream.connect({net::ip::make_address_v4("127.0.0.1"), target}, error);
  if (!error) upstream.set_option(tcp::no_delay(true), error);
  if (!error) net::write(upstream, net::buffer(request), error);
  while (!error) {
    const std::size_t got = upstream.read_some(net::buffer(block), error);
    boost::system::error_code ignored;
    if (got > 0) net::write(client, net::buffer(block.data(), got), ignored);
  }
  client.shutdown(tcp::socket::shutdown_send, error);
}

// Threads that each wait in accept() and forward what they accept: no
// reactor, no handing over, nothing checked or logged.
int run_forwarder(std::uint16_t target) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address_v4("127.0.0.1"), 0});
  std::printf("%.*s%u\n", int(kForwarderPortLine.size()), kForwarderPortLine.data(),
              unsigned(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (int i = 0; i < kForwarderThreads; ++i) {
    threads.emplace_back([&] {
      net::io_context own;
      std::array<char, 65536> block;
      for (;;) {
        const int accepted = ::accept(acceptor.native_handle(), nullptr, nullptr);
        if (accepted < 0) {  // descriptors spent: a pause, not a spin
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        tcp::socket client(own, tcp::v4(), accepted);
        forward_one(client, target, block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}

// The forwarder in a process of its own, as the gateway is.
class Forwarder {
 public:
  explicit Forwarder(std::uint16_t target)
      : process_(zivora::platform::current_executable_path(),
                 {"--forwarder", std::to_string(target)}, {}) {
    if (!process_.wait_for_line(std::string(kForwarderPortLine)))
      throw std::runtime_error("the forwarder did not start: " + process_.err());
    const std::string& out = process_.out();
    port_ = std::uint16_t(
        std::stoi(out.substr(out.find(kForwarderPortLine) + kForwarderPortLine.size())));
  }

  std::uint16_t port() const { return port_; }
  int pid() const { return process_.pid(); }

 private:
  zivora::testing::Service process_;
  std::uint16_t port_ = 0;
};

void measure_services(int screens, int per_screen) {
  Table table;
  const std::string cookie = table.pair_screen();
  std::size_t size = 0;
  const std::string media = table.record_window(cookie, kWindowBytes * 7 / 8, size);
  const Forwarder forwarder(table.port());
  const std::string lan = "192.0.2.10:" + std::to_string(table.gateway_port());
  const auto here = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  const int server = table.server_pid();
  const int replay = table.replay_pid();
  const auto direct = [&](std::uint16_t target, const std::string& path) {
    return Route{target,
                 "127.0.0.1",
                 screen_get(path, here(target), cookie),
                 {target == table.port() ? server : replay}};
  };
  const auto gateway = [&](std::uint16_t target, const std::string& path) {
    return Route{table.gateway_port(),
                 zivora::testing::kLanClientAddress,
                 screen_get(path, lan, cookie),
                 {target == table.port() ? server : replay, table.gateway_pid()}};
  };
  const auto fewest_steps = [&](const std::string& path) {
    return Route{forwarder.port(),
                 zivora::testing::kLanClientAddress,
                 screen_get(path, here(table.port()), cookie),
                 {server, forwarder.pid()}};
  };
  std::printf("services of this build (a review window of %.1f MB)\n", size / 1048576.0);
  // A screen's poll, through the gateway and through the forwarder of the
  // fewest steps in the same turns: no hop that opens a connection of its
  // own per request, as the gateway must, answers in less than the
  // forwarder does, so its median is the gateway's goal.
  for (const char* path : {"/api/v1/device/me", "/api/v1/theme"}) {
    const bool device_me = std::string_view(path) == "/api/v1/device/me";
    Comparison comparison(
        {direct(table.port(), path), gateway(table.port(), path), fewest_steps(path)});
    comparison.run(screens, per_screen);
    report((std::string("table server ") + path).c_str(), comparison, 1, 0, nullptr,
           device_me ? "gateway.device_me_p99" : nullptr, kGoal);
    report("  fewest steps, against direct", comparison, 2, 0, nullptr, nullptr, kGoal);
    report("  gateway, against fewest steps", comparison, 1, 2,
           device_me ? "gateway.device_me_p50" : nullptr, nullptr, kFloorGoal);
  }
  Comparison window({direct(table.replay_port(), media), gateway(table.replay_port(), media)});
  window.run(screens, per_screen);
  report("replay review window MP4", window, 1, 0, "gateway.review_window_p50",
         "gateway.review_window_p99", kGoal);
}

// ---- a target that answers at once ---------------------------------------

void measure_hop(int screens, int per_screen) {
  const std::string window(kWindowBytes, 'w');
  zivora::http::ServerOptions options;
  options.methods = {"GET"};
  options.max_connections = 1024;
  zivora::http::Server target(options, [&](zivora::http::Request& q, zivora::http::Response& r) {
    if (q.path() == "/api/table-review/window") {
      r.send(200, {{"Content-Type", "video/mp4"}}, window);
    } else {
      r.send(200, {{"Content-Type", "application/json"}}, R"({"ready":true})");
    }
  });
  target.start();
  zivora::testing::TempDir data;
  zivora::table_screens::Gateway gateway(
      "127.0.0.1", 0, {"127.0.0.1", target.port(), target.port(), data.path(), {}});
  gateway.start();
  const std::string lan = "192.0.2.10:" + std::to_string(gateway.server_port());
  const std::string here = "127.0.0.1:" + std::to_string(target.port());
  std::printf("a target that answers at once, in this process (no goal)\n");
  for (const char* path : {"/device-live/status", "/api/table-review/window"}) {
    Comparison comparison(
        {{target.port(), "127.0.0.1", screen_get(path, here, {})},
         {gateway.server_port(), zivora::testing::kLanClientAddress, screen_get(path, lan, {})}});
    comparison.run(screens, per_screen);
    report(path, comparison, 1, 0, nullptr, nullptr, kGoal);
  }
  gateway.stop();
  target.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--forwarder")
    return run_forwarder(std::uint16_t(std::atoi(argv[2])));
  const int per_screen = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int screens = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::printf("%d screens, %d requests each; load average %s\n", screens, per_screen,
              load().c_str());
  print_header();
  try {
    measure_services(screens, per_screen);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  measure_hop(screens, per_screen);
  std::printf("load average %s\n", load().c_str());
}
