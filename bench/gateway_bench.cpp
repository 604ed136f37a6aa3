// The table-screen gateway's cost to a screen: p50 and p99 of a small GET
// and of a 4 MB answer (a review window), 20 screens asking at once, through
// the gateway against the same requests straight to the target. The goal is
// a ratio of at most 1.2 on each. The machine's load (as `uptime` gives it)
// is printed before and after, since a busy machine spoils both sides.
//
// Usage: gateway_bench [requests per screen, default 100] [screens, default 20]
// run-all: 50
#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "goal_line.h"
#include "services/table_screens/gateway.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// One HTTP/1.0 exchange read to the end; the seconds it took.
double timed_get(std::uint16_t port, const std::string& target) {
  const auto start = Clock::now();
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 192.0.2.10:" + std::to_string(port) + "\r\n\r\n";
  net::write(socket, net::buffer(request));
  std::array<char, 65536> block;
  boost::system::error_code error;
  std::size_t total = 0;
  for (;;) {
    const std::size_t got = socket.read_some(net::buffer(block), error);
    total += got;
    if (error) break;
  }
  if (total == 0) std::fprintf(stderr, "empty answer for %s\n", target.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The load averages over 1, 5 and 15 minutes.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

constexpr double kGoal = 1.2;

void print_ratio(const char* what, const char* which, double ratio) {
  std::printf("  %-26s %s %6.2fx  goal <= %.1fx  %s\n", what, which, ratio, kGoal,
              ratio <= kGoal ? "met" : "NOT MET");
  const std::string name = std::string("gateway") + what + "_" + which;
  zivora::bench::goal_at_most(name.c_str(), ratio, kGoal);
}

struct Percentiles {
  double p50;
  double p99;
};

Percentiles measure(std::uint16_t port, const std::string& target, int screens_at_once,
                    int per_screen) {
  std::vector<std::vector<double>> times(screens_at_once);
  std::vector<std::thread> screens;
  for (int s = 0; s < screens_at_once; ++s) {
    screens.emplace_back([&, s] {
      for (int i = 0; i < per_screen; ++i) times[s].push_back(timed_get(port, target));
    });
  }
  for (std::thread& screen : screens) screen.join();
  std::vector<double> all;
  for (const auto& one : times) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int per_screen = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int screens = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string window(4 * 1024 * 1024, 'w');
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

  const auto data = std::filesystem::temp_directory_path() / "gateway-bench";
  std::filesystem::create_directories(data);
  zivora::table_screens::Gateway gateway("127.0.0.1", 0,
                                         {"127.0.0.1", target.port(), target.port(), data, {}});
  gateway.start();

  std::printf("%d screens, %d requests each; load average %s\n", screens, per_screen,
              load().c_str());
  std::printf("%-28s %10s %10s %10s %10s %8s %8s\n", "request", "direct p50", "direct p99",
              "gw p50", "gw p99", "p50 x", "p99 x");
  for (const char* target_path : {"/device-live/status", "/api/table-review/window"}) {
    // Warm both paths first.
    measure(target.port(), target_path, screens, 2);
    measure(gateway.server_port(), target_path, screens, 2);
    const Percentiles direct = measure(target.port(), target_path, screens, per_screen);
    const Percentiles through = measure(gateway.server_port(), target_path, screens, per_screen);
    std::printf("%-28s %8.2fms %8.2fms %8.2fms %8.2fms %8.2f %8.2f\n", target_path,
                direct.p50 * 1e3, direct.p99 * 1e3, through.p50 * 1e3, through.p99 * 1e3,
                through.p50 / direct.p50, through.p99 / direct.p99);
    print_ratio(target_path, "p50", through.p50 / direct.p50);
    print_ratio(target_path, "p99", through.p99 / direct.p99);
  }
  std::printf("load average %s\n", load().c_str());
  gateway.stop();
  target.stop();
  std::filesystem::remove_all(data);
}
